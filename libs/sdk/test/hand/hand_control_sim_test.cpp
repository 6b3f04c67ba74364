// The ZH2's control side through the SDK's hand helpers, against a simulated hand: the triggers, the parameter
// writes, the joint-command publisher, and what the hand's feedback shows of each, switches included.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sdk/hand/joint_command_publisher.hpp"
#include "zarn/sdk/hand/zh2_joints.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::hand_control_sim_test {

using namespace std::chrono_literals;
using core::schemas::JointDiagnosticsFrame;
using core::schemas::JointStateFrame;
namespace msg = client::msg;

// dev() and sim() dereference d without a check, so a test asserts h.d before using either.
// control gives access to the simulated hand's own state and switches, apart from what the SDK
// reports.
struct Hand {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::HandControl> control;
  const Device& dev() const { return *d->device; }
  sim::Simulator& sim() const { return *d->sim; }
};

// `fit` runs inside the setup callback, so switches such as enabled-at-start are applied while the
// model is being prepared. Switches can also be thrown later through h.control, which is fetched
// from the connected simulator's model and stays null when the connection failed.
Hand zh2(sim::Handedness side = sim::Handedness::Right, std::function<void(sim::HandControl&)> fit = {}) {
  Hand h;
  h.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.hand = side, .setup = [&](sim::DeviceModel& m) {
                                        if (fit) fit(*sim::fitted_hand_control(m));
                                      }});
  if (h.d) h.control = sim::fitted_hand_control(h.d->sim->model());
  return h;
}

// Only the two lowest bits count and they must be exactly 10: a status word of 6 (110) is enabled,
// 7 (111) is not, and higher bits make no difference.
bool is_enabled(std::uint32_t status_word) { return (status_word & 3u) == 2u; }

// A frame without joints also gives 0, so a check for "none enabled" may need the joint count
// beside it.
std::size_t enabled_count(const JointDiagnosticsFrame& f) {
  return static_cast<std::size_t>(std::ranges::count_if(f.joints, [](const auto& e) { return is_enabled(e.status_word); }));
}

// The first frame (drained with try_recv) that `done` accepts within the deadline.
template <class T>
std::optional<T> first_frame(Subscription<T>& sub, const std::function<bool(const T&)>& done,
                             std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Frames that `done` turns down are consumed. A later call on the same subscription therefore
  // sees only later frames, which lets two calls in a row prove that one state followed the other.
  while (std::chrono::steady_clock::now() < end) {
    auto f = sub.try_recv();
    if (f && done(*f)) return *f;
    // Sleeps only when the queue is empty, so a backlog is worked through without pauses.
    if (!f) std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The value-initialised commands leave every field other than position at zero.
JointCommands hold_at(const std::array<float, 20>& positions) {
  JointCommands c{};
  for (std::size_t j = 0; j < c.size(); ++j) c[j].position = positions[j];
  return c;
}

// A posture inside every joint's range: the thumb at 0.5, the long fingers bent a little.
std::array<float, 20> bent() {
  std::array<float, 20> p{};
  // Joints 0 to 3 are the thumb; after that each finger has four, the first of them kept at 0. The
  // index, joints 4 to 7, gets 0, 0.3, 0.3, 0.3.
  for (std::size_t j = 0; j < p.size(); ++j) p[j] = j < 4 ? 0.5f : (j % 4 == 0 ? 0.0f : 0.3f);
  return p;
}

// Compares the half-open range [from, to), so 4, 20 leaves the thumb out. Joints are indexed
// without a size check: the frame must hold at least `to` of them.
bool near(const JointStateFrame& f, const std::array<float, 20>& target, std::size_t from, std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    if (std::abs(f.joints[j].position - target[j]) > 0.01f) return false;
  }
  return true;
}

// The mode is set on all 20 joints before the motors are enabled. A failed ASSERT returns from
// this helper only; the test records the failure and carries on.
void position_mode_and_enable(const Hand& h) {
  ASSERT_TRUE(set_control_mode(h.dev(), std::vector<std::uint8_t>(20, 1)).has_value());
  ASSERT_TRUE(motor_enable(h.dev()).has_value());
}

// Counts the SET frames in the simulator's log whose lowest flag bit is clear. The total runs from
// the start of the log, so callers compare a value from before an action with one from after it.
std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == msg::SET && (f.header.flags & 1) == 0;
  return n;
}

// Returns a copy of the entry as it stands now, so a caller waiting for a change has to ask again.
// Empty means that the device lists no such stream.
std::optional<sim::StreamView> published_command_stream(const sim::Simulator& s) {
  for (const auto& v : s.streams()) {
    if (v.kind == sim::StreamKind::Published && v.path == "joint_command") return v;
  }
  return std::nullopt;
}

TEST(HandControlSim, EnableBringsEveryJointToEnabledAndDisableTakesThemBack) {
  for (auto [side, frame_id] : {std::pair{sim::Handedness::Right, "r_wrist"}, {sim::Handedness::Left, "l_wrist"}}) {
    SCOPED_TRACE(frame_id);
    auto h = zh2(side);
    ASSERT_TRUE(h.d);
    auto diags = device_subscribe_typed<JointDiagnosticsFrame>(h.dev(), "joint_diagnostics");
    ASSERT_TRUE(diags.has_value());
    // Taken before the enable, so the zero count below describes the hand's starting state.
    auto idle = first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) { return f.joints.size() == 20; });
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->header.frame_id, frame_id);
    EXPECT_EQ(enabled_count(*idle), 0u) << "disabled at start";

    ASSERT_TRUE(motor_enable(h.dev()).has_value());
    EXPECT_TRUE(first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) { return enabled_count(f) == 20; }));
    ASSERT_TRUE(motor_disable(h.dev()).has_value());
    // The size is checked as well because an empty frame would also count zero enabled joints.
    EXPECT_TRUE(first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) {
      return f.joints.size() == 20 && enabled_count(f) == 0;
    }));
  }
}

TEST(HandControlSim, AnEnabledHandFollowsCommandsWithinItsLimitsAndADisabledOneDoesNot) {
  auto h = zh2();
  ASSERT_TRUE(h.d);
  auto states = device_subscribe_typed<JointStateFrame>(h.dev(), "joint_states");
  auto pub = joint_command_publisher(h.dev());
  ASSERT_TRUE(states && pub);
  const auto target = bent();

  // Disabled: the command is taken and ignored.
  ASSERT_TRUE(pub->publish(hold_at(target)).has_value());
  std::this_thread::sleep_for(300ms);
  // The frames queued during the sleep are examined too, so the hand is watched from the publish
  // until the end of this second 300 ms.
  EXPECT_FALSE(first_frame<JointStateFrame>(*states, [&](const auto& f) { return near(f, target, 0, 20); }, 300ms));

  position_mode_and_enable(h);
  // The posture has to be sent again: the command published while the hand was disabled was
  // dropped, not kept for later.
  ASSERT_TRUE(pub->publish(hold_at(target)).has_value());
  EXPECT_TRUE(first_frame<JointStateFrame>(*states, [&](const auto& f) { return near(f, target, 0, 20); }));
  EXPECT_EQ(h.control->out_of_limit_commands(), 0u);

  auto beyond = target;
  // Four joints to a finger: index 7 is 1 * 4 + 3, the last joint of the second finger.
  beyond[7] = 5.0f;  // above the index's fourth joint's range
  ASSERT_TRUE(pub->publish(hold_at(beyond)).has_value());
  // The joint was resting at 0.3, so a reading above 1.4 can only come from the new command.
  auto clamped = first_frame<JointStateFrame>(*states, [](const auto& f) { return f.joints[7].position > 1.4f; });
  ASSERT_TRUE(clamped);
  EXPECT_LE(clamped->joints[7].position, 1.4591f) << "held at the table's upper bound";
  // The count was 0 after the in-range posture, and the one command beyond the range adds one.
  EXPECT_EQ(h.control->out_of_limit_commands(), 1u);

  ASSERT_TRUE(motor_disable(h.dev()).has_value());
  auto elsewhere = target;
  // The thumb joint was left at 0.5. A limit of 0.6 on the way to 1.0 catches even the beginning
  // of a movement.
  elsewhere[0] = 1.0f;
  ASSERT_TRUE(pub->publish(hold_at(elsewhere)).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(first_frame<JointStateFrame>(*states, [](const auto& f) { return f.joints[0].position > 0.6f; }, 300ms))
      << "a disabled hand stops following";
}

// Each block connects a hand of its own, so a switch thrown in one has no effect on the next.
TEST(HandControlSim, EachSwitchShowsItsSymptom) {
  {
    SCOPED_TRACE("a stalled thumb holds whatever is commanded, the other fingers follow");
    auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) { EXPECT_EQ(c.apply("stall", "thumb"), "ok"); });
    ASSERT_TRUE(h.d);
    auto states = device_subscribe_typed<JointStateFrame>(h.dev(), "joint_states");
    auto pub = joint_command_publisher(h.dev());
    ASSERT_TRUE(states && pub);
    position_mode_and_enable(h);
    auto before = first_frame<JointStateFrame>(*states, [](const auto& f) { return f.joints.size() == 20; });
    ASSERT_TRUE(before);
    auto target = bent();
    // Built from the measured position, so the command is 0.5 away wherever the thumb stands, far
    // more than the 0.02 allowed below.
    target[0] = before->joints[0].position + 0.5f;
    ASSERT_TRUE(pub->publish(hold_at(target)).has_value());
    // Waiting for joints 4 to 19 to arrive gives the thumb the same time to move, so its standing
    // still is not just a frame read too early.
    auto moved = first_frame<JointStateFrame>(*states, [&](const auto& f) { return near(f, target, 4, 20); });
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->joints[0].position, before->joints[0].position, 0.02);
  }
  {
    SCOPED_TRACE("a refused disable is an error status; the next one is taken");
    // The argument is how many disables are refused: with 1 the first fails and the second is
    // taken.
    auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) { EXPECT_EQ(c.apply("refuse-disable", "1"), "ok"); });
    ASSERT_TRUE(h.d);
    ASSERT_TRUE(motor_enable(h.dev()).has_value());
    EXPECT_FALSE(motor_disable(h.dev()).has_value());
    // Asks the simulated hand itself, so the refusal is shown to have left the state alone and not
    // only to have returned an error.
    EXPECT_TRUE(h.control->enabled());
    EXPECT_TRUE(motor_disable(h.dev()).has_value());
    EXPECT_FALSE(h.control->enabled());
  }
  {
    SCOPED_TRACE("enabled at start; re-enabled by another program after a disable; a stop refused");
    auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) {
      EXPECT_EQ(c.apply("enabled-at-start", ""), "ok");
      EXPECT_EQ(c.apply("reenable-after", "150"), "ok");
      EXPECT_EQ(c.apply("refuse-estop", ""), "ok");
    });
    ASSERT_TRUE(h.d);
    auto diags = device_subscribe_typed<JointDiagnosticsFrame>(h.dev(), "joint_diagnostics");
    ASSERT_TRUE(diags.has_value());
    // No motor_enable was sent, so all 20 joints being enabled comes from the switch.
    EXPECT_TRUE(first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) { return enabled_count(f) == 20; }));
    EXPECT_FALSE(emergency_stop(h.dev()).has_value());
    ASSERT_TRUE(motor_disable(h.dev()).has_value());
    EXPECT_TRUE(first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) { return enabled_count(f) == 0; }));
    // The previous call consumed the frames up to the disabled one, so this match is a later
    // frame: the hand was off and then came back without a command from this test.
    EXPECT_TRUE(first_frame<JointDiagnosticsFrame>(*diags, [](const auto& f) { return enabled_count(f) == 20; }));
  }
  {
    SCOPED_TRACE("a disable acknowledged, the hand still Enabled");
    auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) { EXPECT_EQ(c.apply("ack-disable-stay-enabled", ""), "ok"); });
    ASSERT_TRUE(h.d);
    ASSERT_TRUE(motor_enable(h.dev()).has_value());
    // The reply reports success while the hand remains enabled, so a good reply alone does not
    // prove that the motors are off.
    EXPECT_TRUE(motor_disable(h.dev()).has_value());
    EXPECT_TRUE(h.control->enabled());
  }
  {
    SCOPED_TRACE("parameter reads refused or off by a delta");
    auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) {
      EXPECT_EQ(c.apply("refuse-get", "mit_params"), "ok");
      EXPECT_EQ(c.apply("readback-offset", "effort_limit:0.5"), "ok");
    });
    ASSERT_TRUE(h.d);
    EXPECT_FALSE(get_mit_params(h.dev()).has_value());
    ASSERT_TRUE(set_effort_limit(h.dev(), std::vector<float>(20, 1.0f)).has_value());
    auto limits = get_effort_limit(h.dev());
    ASSERT_TRUE(limits.has_value());
    // 1.0 was written and the switch adds 0.5 to what is read back, giving 1.5.
    EXPECT_FLOAT_EQ((*limits)[0], 1.5f);
  }
  {
    SCOPED_TRACE("a paused stream is silent, a frame id and a sequence jump as set");
    auto h = zh2();
    ASSERT_TRUE(h.d);
    auto states = device_subscribe_typed<JointStateFrame>(h.dev(), "joint_states");
    ASSERT_TRUE(states.has_value());
    auto last = first_frame<JointStateFrame>(*states, [](const auto&) { return true; });
    ASSERT_TRUE(last);
    // The pause comes first so that the id and the sequence change while the stream is silent. It
    // lasts 400 ms, and the check on the device times below asks for 350 ms, which leaves some
    // margin.
    ASSERT_EQ(h.control->apply("pause-stream", "400"), "ok");
    ASSERT_EQ(h.control->apply("frame-id", "x_wrist"), "ok");
    ASSERT_EQ(h.control->apply("seq", "offset:1000"), "ok");
    auto first_after = first_frame<JointStateFrame>(*states, [](const auto& f) { return f.header.frame_id == "x_wrist"; });
    ASSERT_TRUE(first_after);
    // The next number is at least one higher even without the jump. If the last frame was 7, the
    // new one is at least 8 + 1000 = 1008, above 1007.
    EXPECT_GT(first_after->header.seq, last->header.seq + 1000);
    // Every frame of the old id was received before the pause; the gap shows in the device times.
    EXPECT_GE(first_after->header.timestamp_us - last->header.timestamp_us, 350'000u);
  }
}

TEST(HandControlSim, TheDeviceClosesTheCommandStreamAfterItsCount) {
  auto h = zh2(sim::Handedness::Right, [](sim::HandControl& c) { EXPECT_EQ(c.apply("close-command-after", "1"), "ok"); });
  ASSERT_TRUE(h.d);
  auto pub = joint_command_publisher(h.dev());
  ASSERT_TRUE(pub.has_value());
  ASSERT_TRUE(pub->publish(hold_at(bent())).has_value());
  // Waits until the first command has arrived. The stream is still listed at that point with a
  // count of 1, and the next command is the one that finds its limit used up.
  ASSERT_TRUE(sim::test::eventually([&] { return published_command_stream(h.sim()).value_or(sim::StreamView{}).received == 1; }));
  // Success here means that the command was sent, not that the device took it, so the closing has
  // to be looked for in the simulator's stream list.
  ASSERT_TRUE(pub->publish(hold_at(bent())).has_value()) << "the host learns nothing from a datagram";
  EXPECT_TRUE(sim::test::eventually([&] { return !published_command_stream(h.sim()); })) << "the device forgot it";
}

TEST(HandHelpers, EachTriggerIsOneSetAndShortListsAreRefusedBeforeSending) {
  auto h = zh2();
  ASSERT_TRUE(h.d);
  for (HandTrigger t : {HandTrigger::ClearFault, HandTrigger::MotorEnable, HandTrigger::MotorDisable,
                        HandTrigger::EmergencyStop}) {
    SCOPED_TRACE(trigger_resource(t));
    // Read afresh for each trigger, so earlier SETs do not matter and the difference must be
    // exactly one.
    const std::size_t before = sets_received(h.sim());
    ASSERT_TRUE(hand_trigger_set(h.dev(), t).has_value());
    EXPECT_EQ(sets_received(h.sim()), before + 1);
  }

  const std::size_t before = sets_received(h.sim());
  // One entry too few here and one too many below: both are refused on the host, and the unchanged
  // SET count proves that neither left it.
  auto modes = set_control_mode(h.dev(), std::vector<std::uint8_t>(19, 1));
  ASSERT_FALSE(modes.has_value());
  EXPECT_EQ(modes.error().to_string(), SdkError::invalid_data("control_mode expects 20 joints (flat-20), got 19").to_string());
  auto limits = set_effort_limit(h.dev(), std::vector<float>(21, 1.0f));
  ASSERT_FALSE(limits.has_value());
  EXPECT_EQ(limits.error().to_string(), SdkError::invalid_data("effort_limit expects 20 joints (flat-20), got 21").to_string());
  EXPECT_EQ(sets_received(h.sim()), before) << "nothing sent";

  // The same call with 20 entries goes through and reads back, so the length was the reason for
  // the refusal.
  ASSERT_TRUE(set_control_mode(h.dev(), std::vector<std::uint8_t>(20, 1)).has_value());
  EXPECT_EQ(get_control_mode(h.dev()).value(), std::vector<std::uint8_t>(20, 1));
}

TEST(HandHelpers, TheCommandPublisherRefusesNonFiniteValuesAndCancelsItsStreamOnClose) {
  auto h = zh2();
  ASSERT_TRUE(h.d);
  auto pub = joint_command_publisher(h.dev());
  ASSERT_TRUE(pub.has_value());
  // The stream must be seen on the device first; otherwise its absence after close() would prove
  // nothing.
  ASSERT_TRUE(sim::test::eventually([&] { return published_command_stream(h.sim()).has_value(); }));

  struct Case {
    std::size_t joint;
    int field;  // 0 position, 1 velocity, 2 effort
    float value;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{0, 0, nan, "joint_command joints[0].position must be finite (no NaN/Infinity), got NaN"},
                        Case{3, 1, inf, "joint_command joints[3].velocity must be finite (no NaN/Infinity), got inf"},
                        Case{19, 2, -inf, "joint_command joints[19].effort must be finite (no NaN/Infinity), got -inf"}}) {
    auto cmd = hold_at(bent());
    // Points into this round's cmd, so that `field` can select the member to spoil.
    float* fields[] = {&cmd[c.joint].position, &cmd[c.joint].velocity, &cmd[c.joint].effort};
    *fields[c.field] = c.value;
    // With joints 3 and 5 both bad, the error must name joint 3: the lowest faulty joint is
    // reported.
    if (c.joint == 3) cmd[5].position = nan;  // a later joint's fault is not the one reported
    auto sent = pub->publish(cmd);
    ASSERT_FALSE(sent.has_value()) << c.text;
    EXPECT_EQ(sent.error().kind, HandErrorKind::InvalidParameter);
    EXPECT_EQ(sent.error().text, c.text);
  }
  // Three refusals have left the counter at 0, so a command is checked before it is given a
  // sequence number and a refused one leaves no gap.
  EXPECT_EQ(pub->next_sequence(), 0u) << "no number taken";
  ASSERT_TRUE(pub->publish(hold_at(bent())).has_value());
  EXPECT_EQ(pub->next_sequence(), 1u);
  // The count is 1 after four publish calls, three of them refused.
  ASSERT_TRUE(sim::test::eventually([&] { return published_command_stream(h.sim()).value_or(sim::StreamView{}).received == 1; }))
      << "only the finite command reached the device";

  pub->close();
  // The cancellation takes a moment to reach the device, hence the wait.
  EXPECT_TRUE(sim::test::eventually([&] { return !published_command_stream(h.sim()); })) << "cancelled on the device";
  auto after = pub->publish(hold_at(bent()));
  ASSERT_FALSE(after.has_value());
  // The kind is read from the SDK error carried inside the hand error.
  EXPECT_EQ(after.error().sdk.kind, SdkErrorKind::StreamClosed);
}

TEST(HandHelpers, NodeIdsMapToJointIndexes) {
  // In these cases nodes come in groups of five, and the fifth of a group has no joint. Node 6
  // opens the second group and gives 1 * 4 + 0 = 4; node 24 is the fourth of the fifth group and
  // gives 4 * 4 + 3 = 19. Nodes 5, 10 and 25 give nothing, nor do 0 and 26, which lie outside the
  // groups.
  for (auto [node, index] : std::initializer_list<std::pair<std::uint16_t, std::optional<std::size_t>>>{
           {0, std::nullopt}, {1, 0}, {4, 3}, {5, std::nullopt}, {6, 4}, {10, std::nullopt}, {24, 19},
           {25, std::nullopt}, {26, std::nullopt}}) {
    EXPECT_EQ(zh2::zh2_joint_index(node), index) << node;
  }
}

}  // namespace zarn::sdk::hand_control_sim_test
