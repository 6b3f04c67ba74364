// The thumb-opposition check's small routines; the gains are written to a simulated hand.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zarn/client/message_types.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/feedback/routines.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor::feedback {
namespace {

using core::schemas::MitParam;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Counts the SET messages the simulator received with the lowest flag bit clear. The test compares
// the count before and after a call, so what was sent while connecting does not matter.
std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == client::msg::SET && (f.header.flags & 1) == 0;
  return n;
}

// The gains come as one pair for all joints or as a list of 20. They are checked before anything
// is sent, so a refused call leaves the hand with the values it had.
TEST(FeedbackRoutines, MitGainsAreWrittenAsTwentyOrNotAtAll) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  ASSERT_TRUE(set_mit_params(*d->device, MitParam{5.0f, 0.1f}).has_value());
  EXPECT_EQ(sdk::get_mit_params(*d->device).value(), std::vector<MitParam>(20, MitParam{5.0f, 0.1f}));

  std::vector<MitParam> bad(20, MitParam{1.0f, 0.2f});
  // Two joints are wrong in different ways. The error is the one for joint 1's negative kp, which
  // shows that the joints are checked in turn and not first all for NaN.
  bad[3].kd = kNaN;
  bad[1].kp = -1.0f;
  // -0.0f < 0 is false in floating point, so these gains pass; a test of the sign bit would refuse
  // them.
  std::vector<MitParam> minus_zero(20, MitParam{-0.0f, 0.0f});
  const struct {
    MitGains gains;
    std::string text;
  } refused[] = {
      {std::vector<MitParam>(19, MitParam{1.0f, 0.2f}), "invalid parameter: mit_params expects 20 joints (flat-20), got 19"},
      {bad, "invalid parameter: MitParam fields (kp, kd) must be non-negative"},  // joint 1 comes before joint 3
      {MitParam{INFINITY, 0.0f}, "invalid parameter: MitParam fields must be finite (no NaN/Infinity)"},
  };
  for (const auto& c : refused) {
    const std::size_t before = sets_received(*d->sim);
    auto r = set_mit_params(*d->device, c.gains);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, sdk::HandErrorKind::InvalidParameter);
    EXPECT_EQ(r.error().to_string(), c.text);
    // The returned error alone would not show that nothing had gone out before the refusal.
    EXPECT_EQ(sets_received(*d->sim), before) << "nothing written: " << c.text;
  }
  // Still the pair from the first call, read back from the simulated hand after three refusals.
  EXPECT_EQ(sdk::get_mit_params(*d->device).value()[0], (MitParam{5.0f, 0.1f}));
  EXPECT_TRUE(set_mit_params(*d->device, minus_zero).has_value()) << "minus zero is not negative";
}

// The entry lists joints 0 to 19 beside the earlier values, and restored starts out false.
TEST(FeedbackRoutines, AChangedParameterCoversEveryJointAndIsNotYetRestored) {
  const auto e = changed_parameter_entry("effort_limit", std::vector<float>(20, 1.5f));
  EXPECT_EQ(e.name, "effort_limit");
  ASSERT_EQ(e.joints.size(), 20u);
  EXPECT_EQ(e.joints.front(), 0u);
  EXPECT_EQ(e.joints.back(), 19u);
  EXPECT_FALSE(e.restored);
  std::vector<std::optional<MitParam>> gains(20, MitParam{2.0f, 0.05f});
  gains[4].reset();
  const auto g = changed_parameter_entry("mit_params", gains);
  // The prior values are a variant; alternative 2 is the list of optional gains, where joint 4 has
  // none.
  EXPECT_FALSE(std::get<2>(g.prior)[4].has_value()) << "an absent entry stays absent";
}

// The flag is true for the right hand. A match returns nothing and a mismatch returns the message,
// so an empty id shows up as two spaces in a row.
TEST(FeedbackRoutines, FrameIdsBySide) {
  EXPECT_EQ(check_frame_id("joint_states", true, "r_wrist"), std::nullopt);
  EXPECT_EQ(check_frame_id("joint_diagnostics", false, "l_wrist"), std::nullopt);
  EXPECT_EQ(check_frame_id("joint_states", true, "l_wrist"), "joint_states frame_id l_wrist does not match expected r_wrist");
  EXPECT_EQ(check_frame_id("joint_diagnostics", false, ""), "joint_diagnostics frame_id  does not match expected l_wrist");
}

// Numbers are compared by their forward distance modulo 2^32, so 0 after 0xFFFFFFFF is one step
// ahead. Distances of 1, 5 and 2^31 - 2 are taken; 0 and 2^31 - 1 are not, nor is 99 after 100,
// which lies 2^32 - 1 ahead.
TEST(FeedbackRoutines, SequenceNumbersInWrappingOrder) {
  const struct {
    std::optional<std::uint32_t> last;
    std::uint32_t seq;
    bool taken;
  } cases[] = {
      {std::nullopt, 123, true},                // the first number
      {100, 101, true},                         // the next
      {100, 105, true},                         // a gap
      {100, 100, false},                        // a repeat
      {100, 99, false},                         // older
      {100, 100 - (1u << 30), false},           // older by less than 2^31
      {0xFFFFFFFFu, 0, true},                   // the wrap
      {100, 100 + (1u << 31) - 2, true},        // the farthest that is newer
      {100, 100 + (1u << 31) - 1, false},       // half the ring away
  };
  for (const auto& c : cases) {
    SequenceTracker t{c.last, 0};
    EXPECT_EQ(track_sequence(t, c.seq), c.taken) << c.seq;
    EXPECT_EQ(t.stale, c.taken ? 0u : 1u) << c.seq;
    // A refused number leaves last as it was, so one late message cannot move the tracker back.
    EXPECT_EQ(t.last, c.taken ? std::optional<std::uint32_t>(c.seq) : c.last) << c.seq;
  }
  // The stale count is already at its maximum; one more would wrap it to 0 if it did not saturate.
  SequenceTracker full{7, std::numeric_limits<std::uint64_t>::max()};
  track_sequence(full, 7);
  EXPECT_EQ(full.stale, std::numeric_limits<std::uint64_t>::max()) << "saturates";
}

// The pairing is a template, and a sequence number is all that it needs from a record here.
struct Numbered {
  std::uint32_t seq;
};

std::vector<std::uint32_t> seqs(const PairingResult<Numbered, Numbered>& r) {
  std::vector<std::uint32_t> out;
  for (const auto& p : r.pairs) out.push_back(p.joint_state.seq);
  return out;
}

// The two fronts are compared: equal numbers make a pair, otherwise the older front is dropped,
// until one queue is empty. In the first case 5 and 6 are dropped before 7 meets 7. What remains
// in the other queue stays there for a later call and does not count as dropped.
TEST(FeedbackRoutines, PairingDropsTheOlderFront) {
  const struct {
    std::deque<Numbered> states, diagnostics;
    std::vector<std::uint32_t> pairs;
    std::uint64_t states_dropped, diagnostics_dropped;
    std::size_t states_left, diagnostics_left;
  } cases[] = {
      {{{7}, {8}}, {{5}, {6}, {7}, {8}}, {7, 8}, 0, 2, 0, 0},  // diagnostics behind: dropped until 7
      {{{1}, {2}, {3}}, {{2}, {3}, {4}}, {2, 3}, 1, 0, 0, 1},  // joint states behind; 4 waits for its partner
      {{{0}}, {{0xFFFFFFFFu}, {0}}, {0}, 0, 1, 0, 0},          // across the wrap
      {{{9}}, {}, {}, 0, 0, 1, 0},                             // nothing to pair with
  };
  // Copied, because the pairing takes records out of the queues and the table is const; the sizes
  // checked below are those of the copy.
  for (auto c : cases) {
    auto r = pair_by_sequence(c.states, c.diagnostics);
    EXPECT_EQ(seqs(r), c.pairs);
    EXPECT_EQ(r.paired, c.pairs.size());
    EXPECT_EQ(r.joint_states_dropped, c.states_dropped);
    EXPECT_EQ(r.diagnostics_dropped, c.diagnostics_dropped);
    EXPECT_EQ(c.states.size(), c.states_left);
    EXPECT_EQ(c.diagnostics.size(), c.diagnostics_left);
  }
}

// Vectors are equal when all 20 values are, with no tolerance.
TEST(FeedbackRoutines, JointVectorsAndTexts) {
  JointVector a{};
  a.fill(0.5);
  JointVector b = a;
  EXPECT_TRUE(joint_vectors_equal(a, b));
  b[19] = 0.25;
  EXPECT_FALSE(joint_vectors_equal(a, b));
  a[3] = b[3] = std::nan("");
  // Undoes the earlier difference, so the NaN at joint 3 is the sole reason for the result below.
  b[19] = 0.5;
  EXPECT_FALSE(joint_vectors_equal(a, b)) << "NaN equals nothing";
  // Even the same object is unequal to itself once it holds a NaN.
  EXPECT_FALSE(joint_vectors_equal(a, a));

  EXPECT_EQ(first_present_text("a", "b"), "a");
  EXPECT_EQ(first_present_text(std::nullopt, "b"), "b");
  EXPECT_EQ(first_present_text(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zarn::doctor::feedback
