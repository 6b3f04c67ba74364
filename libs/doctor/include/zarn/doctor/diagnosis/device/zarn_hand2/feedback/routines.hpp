#pragma once
// The small routines of the thumb-opposition check's hand control: writing the MIT gains, recording a changed
// parameter, checking a frame's id, telling stale sequence numbers, pairing two streams by sequence number, and
// comparing joint vectors. All joint lists have the hand's 20 joints, joint 0 first.
//
//   set_mit_params(dev, MitParam{5.0f, 0.1f});          // written as 20 identical entries
//   track_sequence(tracker, frame.header.seq);           // false (and counted) for a repeat or an older number
//   auto r = pair_by_sequence(states, diagnostics);      // consumes both fronts as far as they pair

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand_error.hpp"

namespace zarn::doctor::feedback {

inline constexpr std::size_t kHandJoints = 20;
using JointVector = std::array<double, kHandJoints>;

// One pair of gains for every joint, or one pair per joint.
using MitGains = std::variant<core::schemas::MitParam, std::vector<core::schemas::MitParam>>;

// A list that is not 20 long: InvalidParameter "mit_params expects 20 joints (flat-20), got N"; then each pair in
// joint order through the SDK's check (finite first, then non-negative); then the typed write of "mit_params"
// (its SDK error). Nothing is written unless every check passes.
std::expected<void, sdk::HandError> set_mit_params(const sdk::Device& hand, const MitGains& gains);

// A parameter's value as read before the check changed it. The gains keep each entry's absence.
using ParameterValue = std::variant<std::vector<std::uint8_t>, std::vector<float>,
                                    std::vector<std::optional<core::schemas::MitParam>>>;

struct ChangedParameterEntry {
  std::string name;  // "control_mode", "effort_limit", "mit_params"
  ParameterValue prior;
  std::vector<std::size_t> joints;  // 0 to 19
  bool restored = false;
};

ChangedParameterEntry changed_parameter_entry(std::string name, ParameterValue prior);

// "r_wrist" for a right hand, "l_wrist" for a left one; none when the id matches, else
// "joint_states frame_id l_wrist does not match expected r_wrist".
std::optional<std::string> check_frame_id(std::string_view stream, bool right_hand, std::string_view frame_id);

// Saturating u64 addition of one.
constexpr void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

// Whether `a` is newer than `b` in 32-bit wrapping order: (a - b) mod 2^32 is between 1 and 2^31 - 2.
constexpr bool sequence_newer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= (1u << 31) - 2;
}

struct SequenceTracker {
  std::optional<std::uint32_t> last;
  std::uint64_t stale = 0;  // frames that repeated or preceded the last number (saturating)
};

// The first number is taken; after it a number that is not newer ((seq - last - 1) mod 2^32 at least 2^31 - 2)
// is counted stale and leaves the last one; any other, a gap included, becomes the last. True when taken.
bool track_sequence(SequenceTracker& tracker, std::uint32_t seq);

template <class A, class B>
struct SequencePair {
  A joint_state;
  B diagnostics;
};

template <class A, class B>
struct PairingResult {
  std::vector<SequencePair<A, B>> pairs;
  std::uint64_t paired = 0;
  std::uint64_t joint_states_dropped = 0;
  std::uint64_t diagnostics_dropped = 0;
};

// While both queues hold something: equal front numbers pair; a diagnostics front older than the joint-state front
// ((d - s) mod 2^32 above 2^31 - 2) is dropped; else the joint-state front is dropped. A and B carry `seq` (u32).
template <class A, class B>
PairingResult<A, B> pair_by_sequence(std::deque<A>& joint_states, std::deque<B>& diagnostics) {
  PairingResult<A, B> out;
  while (!joint_states.empty() && !diagnostics.empty()) {
    const std::uint32_t s = joint_states.front().seq;
    const std::uint32_t d = diagnostics.front().seq;
    if (s == d) {
      out.pairs.push_back({std::move(joint_states.front()), std::move(diagnostics.front())});
      joint_states.pop_front();
      diagnostics.pop_front();
      saturating_increment(out.paired);
    } else if (static_cast<std::uint32_t>(d - s) > (1u << 31) - 2) {
      diagnostics.pop_front();
      saturating_increment(out.diagnostics_dropped);
    } else {
      joint_states.pop_front();
      saturating_increment(out.joint_states_dropped);
    }
  }
  return out;
}

// All 20 entries equal; NaN equals nothing.
bool joint_vectors_equal(const JointVector& a, const JointVector& b);

std::optional<std::string> first_present_text(std::optional<std::string> first, std::optional<std::string> second);

}  // namespace zarn::doctor::feedback
