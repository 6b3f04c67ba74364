/*
 * Small helpers for hand feedback checks: sending joint gains, recording changed parameters, and
 * comparing frame names, sequence numbers and joint values.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/routines.hpp"

#include <numeric>

#include <fmt/format.h>

#include "zarn/sdk/hand/zh2_joints.hpp"

namespace zarn::doctor::feedback {

std::expected<void, sdk::HandError> set_mit_params(const sdk::Device& hand, const MitGains& gains) {
  core::schemas::MitParams list;
  // A single gain set is repeated for each joint, while a list is taken as given and may have the
  // wrong length. Length and values are both checked before anything is sent to the hand.
  if (const auto* one = std::get_if<core::schemas::MitParam>(&gains)) list.joints.assign(kHandJoints, *one);
  else list.joints = std::get<std::vector<core::schemas::MitParam>>(gains);
  if (list.joints.size() != kHandJoints) {
    return std::unexpected(sdk::HandError::invalid_parameter(
        fmt::format("mit_params expects {} joints (flat-20), got {}", kHandJoints, list.joints.size())));
  }
  if (auto ok = sdk::zh2::validate_mit_params(list.joints); !ok) return ok;
  if (auto ok = hand.set_typed("mit_params", list); !ok) return std::unexpected(sdk::HandError(std::move(ok.error())));
  return {};
}

ChangedParameterEntry changed_parameter_entry(std::string name, ParameterValue prior) {
  ChangedParameterEntry e{std::move(name), std::move(prior), std::vector<std::size_t>(kHandJoints), false};
  // Lists joints 0 to kHandJoints - 1, so the entry covers the whole hand.
  std::iota(e.joints.begin(), e.joints.end(), std::size_t{0});
  return e;
}

std::optional<std::string> check_frame_id(std::string_view stream, bool right_hand, std::string_view frame_id) {
  const std::string_view expected = right_hand ? "r_wrist" : "l_wrist";
  if (frame_id == expected) return std::nullopt;
  return fmt::format("{} frame_id {} does not match expected {}", stream, frame_id, expected);
}

bool track_sequence(SequenceTracker& tracker, std::uint32_t seq) {
  // Unsigned subtraction keeps the order across wraparound. After 10, number 11 gives 0 and is
  // accepted; a repeated 10 gives 4294967295 and is stale. After 4294967295, number 0 also gives 0
  // and is accepted. A stale number leaves last unchanged.
  if (tracker.last && static_cast<std::uint32_t>(seq - *tracker.last - 1) >= (1u << 31) - 2) {
    saturating_increment(tracker.stale);
    return false;
  }
  tracker.last = seq;
  return true;
}

bool joint_vectors_equal(const JointVector& a, const JointVector& b) {
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    if (!(a[j] == b[j])) return false;
  }
  return true;
}

std::optional<std::string> first_present_text(std::optional<std::string> first, std::optional<std::string> second) {
  // Only presence counts, so an empty first text still wins over the second.
  return first ? std::move(first) : std::move(second);
}

}  // namespace zarn::doctor::feedback
