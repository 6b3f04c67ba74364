// The imu_data, tf and tf_static factories called as the hub calls them, on real broadcast channels and a runtime
// of the test's own (with a clock it moves for the timer-driven tf_static).

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devices/zarn_glove/handlers/factories.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <thread>

#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "glove/handler_support.hpp"
#include "log/support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {
namespace handlers_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::FrameTransforms;
using core::schemas::ImuData;

// Feeds encoded messages into broadcast channels, lets the handler factories start their tasks on
// a test runtime, and checks the decoded records that come out. The tf and imu_data tests push
// samples through a sender they hold; the tf_static test moves a manual clock instead, since that
// stream runs on ticks. Parameters go into the store before the factory or tick that should see
// them. A log capture is opened ahead of the step whose messages it checks, and task endings are
// awaited because tasks finish on their own time. The closing test only asks whether a factory
// exists for each listed handler.
constexpr float kH = std::numbers::sqrt2_v<float> / 2;
constexpr std::string_view kTfTarget = "zarn_sdk::devices::zarn_glove::handlers::tf";
constexpr std::string_view kTfStaticTarget = "zarn_sdk::devices::zarn_glove::handlers::tf_static";

// Defaults to an unrotated palm with gravity along +z. Passing `{}` for the orientation gives four
// zeros, not the default identity quaternion.
ImuData palm_sample(std::uint64_t t_us, std::array<double, 4> xyzw = {0, 0, 0, 1}) {
  ImuData d;
  d.header.timestamp_us = t_us;
  d.orientation = {xyzw[0], xyzw[1], xyzw[2], xyzw[3]};
  d.linear_acceleration = {0, 0, 9.81};
  return d;
}

// Compares component by component, so q and -q count as different although they are the same
// rotation; expected values must carry the sign the handler produces.
void expect_rotation(const core::schemas::Quaternion_for_float& q, std::array<float, 4> xyzw) {
  EXPECT_NEAR(q.x, xyzw[0], 1e-5);
  EXPECT_NEAR(q.y, xyzw[1], 1e-5);
  EXPECT_NEAR(q.z, xyzw[2], 1e-5);
  EXPECT_NEAR(q.w, xyzw[3], 1e-5);
}

// The palm sample is the identity here, so the expected rotation is the configured offset times
// the side's fixed quarter turn about x.
TEST_F(GloveHandlers, TfFromThePalmOrientationAndTheOffsets) {
  auto rt = runtime();
  struct Case {
    std::string name;
    std::optional<std::string_view> side;
    // Unset means the parameter is never written, which exercises the handler's default rather
    // than a stored copy of it.
    std::optional<ParamArray> position, rpy;
    std::string wrist;
    std::array<float, 3> translation;
    std::array<float, 4> rotation;
  };
  // For the left default, (0, 0, -kH, kH) ⊗ (kH, 0, 0, kH) has components of size kH² = 0.5,
  // giving (0.5, -0.5, -0.5, 0.5). The last two cases show that position and rpy are judged
  // separately: an unusable list in one falls back without discarding the other.
  const Case cases[] = {
      // rpy-degrees(0, 0, -90) ⊗ rpy(π/2, 0, 0)
      {"left, default offsets", "left", std::nullopt, std::nullopt, "l_wrist", {0.1f, 0.15f, 0.05f},
       {0.5f, -0.5f, -0.5f, 0.5f}},
      {"hand_side missing: the left-hand rules", std::nullopt, std::nullopt, std::nullopt, "l_wrist",
       {0.1f, 0.15f, 0.05f}, {0.5f, -0.5f, -0.5f, 0.5f}},
      // rpy-degrees(0, 0, 90) ⊗ rpy(-π/2, 0, 0)
      {"right, default offsets", "right", std::nullopt, std::nullopt, "r_wrist", {0.1f, -0.15f, 0.05f},
       {-0.5f, -0.5f, 0.5f, 0.5f}},
      {"two numbers fall back to the default position; the rpy still applies", "left", ParamArray{1.0, 2.0},
       ParamArray{0.0, 0.0, 0.0}, "l_wrist", {0.1f, 0.15f, 0.05f}, {kH, 0, 0, kH}},
      {"three numbers, integers among them", "left", ParamArray{1, 2.5, 3}, ParamArray{std::string("x"), 0, 0},
       "l_wrist", {1, 2.5f, 3}, {0.5f, -0.5f, -0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = store();
    if (c.position) {
      ASSERT_TRUE(s->set("visualization.waist_to_wrist_offset.position", *c.position));
    }
    if (c.rpy) {
      ASSERT_TRUE(s->set("visualization.waist_to_wrist_offset.rpy", *c.rpy));
    }
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = tf_factory(std::move(rx), s, side_inputs(c.side), rt);
    ASSERT_TRUE(out);
    // The receiver was created with the channel, so the sample is buffered even if the handler's
    // task has not started yet.
    ASSERT_TRUE(tx.send(message_of(palm_sample(4242))));
    const auto ft = next_of<FrameTransforms>(*out);
    ASSERT_EQ(ft.transforms.size(), 1u);
    const auto& t = ft.transforms[0];
    // The transform carries the sample's device time, not the time at which the handler ran.
    EXPECT_EQ(t.timestamp_us, 4242u);
    EXPECT_EQ(t.parent_frame_id, "waist");
    EXPECT_EQ(t.child_frame_id, c.wrist);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(t.translation[i], c.translation[i]);
    expect_rotation(t.rotation, c.rotation);
  }
}

// With a roll of 0.3 the left hand should give -0.3 + π/2 ≈ 1.2708 and the right 0.3 - π/2 ≈
// -1.2708, so x is ±0.5935 and w is 0.8048 for both.
TEST_F(GloveHandlers, TfMirrorsRollAndPitchOfALeftHand) {
  auto rt = runtime();
  const float a = 0.3f;  // a palm rolled by 0.3 rad
  const std::array<double, 4> rolled{std::sin(a / 2), 0, 0, std::cos(a / 2)};
  auto s = store();
  // A zero offset removes the default quarter turn about z. Everything left turns about x, so the
  // expected quaternion is just the sine and cosine of half an angle.
  ASSERT_TRUE(s->set("visualization.waist_to_wrist_offset.rpy", ParamArray{0.0, 0.0, 0.0}));
  for (auto [side, want_roll] : {std::pair{"left", -a + std::numbers::pi_v<float> / 2},
                                 std::pair{"right", a - std::numbers::pi_v<float> / 2}}) {
    SCOPED_TRACE(side);
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = tf_factory(std::move(rx), s, side_inputs(side), rt);
    ASSERT_TRUE(out);
    ASSERT_TRUE(tx.send(message_of(palm_sample(1, rolled))));
    const auto t = next_of<FrameTransforms>(*out).transforms.at(0);
    expect_rotation(t.rotation, {std::sin(want_roll / 2), 0, 0, std::cos(want_roll / 2)});
  }
}

TEST_F(GloveHandlers, BadInputIsSkippedAndTheLoopGoesOn) {
  auto rt = runtime();
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  auto out = tf_factory(std::move(rx), store(), side_inputs("left"), rt);
  ASSERT_TRUE(out);
  // One byte is too short to decode as an ImuData, so this message must produce a warning and no
  // output record.
  ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01})));
  ASSERT_TRUE(tx.send(message_of(palm_sample(7))));
  // The first record out is stamped 7, so the bad message yielded nothing. Receiving it also means
  // the earlier message has been handled, which is why the warning can be checked without waiting.
  EXPECT_EQ(next_of<FrameTransforms>(*out).transforms.at(0).timestamp_us, 7u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTfTarget,
                           "tf handler: deserialize error: Hit the end of buffer, expected more data"));
  // Assigning over `tx` destroys the only sender of the handler's input channel; the replacement
  // belongs to an unrelated channel.
  tx = rt::broadcast::Sender<HubMessage>(rt::broadcast::channel<HubMessage>(1).first);  // the upstream closes
  EXPECT_TRUE(wait_for([&] { return cap.contains(log::Level::Debug, kTfTarget, "tf handler: source closed"); }));
  // The task has dropped its output sender, so this returns a closed error instead of blocking.
  auto end = out->blocking_recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is_closed());
}

TEST_F(GloveHandlers, ImuDataLifecycle) {
  auto rt = runtime();
  auto s = store();
  // Takes exactly one record off the output per call, so every call needs a matching send before
  // it.
  const auto fused = [&](Receiver& out) { return next_of<ImuData>(out).orientation; };

  // Dropping the output ends the task at its next send: it lets go of its upstream receiver then.
  {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = imu_data_factory(std::move(rx), s, {}, rt);
    ASSERT_TRUE(out);
    ASSERT_TRUE(tx.send(message_of(palm_sample(10, {}))));
    (void)fused(*out);
    *out = Receiver(rt::broadcast::channel<HubMessage>(1).second);
    // Still 1: the task is waiting on its input and has not yet tried to send into the abandoned
    // output.
    EXPECT_EQ(tx.receiver_count(), 1u);
    // This sample makes the task attempt a send, which fails and ends it; its input receiver goes
    // with it and the count falls to 0.
    ASSERT_TRUE(tx.send(message_of(palm_sample(20, {}))));
    EXPECT_TRUE(wait_for([&] { return tx.receiver_count() == 0; }));
  }

  // Each subscription starts a filter of its own: a level first sample gives the identity whatever came before.
  for (auto [accel, want_x] : {std::pair{std::array<double, 3>{0, 9.81, 0}, kH}, std::pair{std::array<double, 3>{0, 0, 9.81}, 0.0f}}) {
    // The tilted pass runs first on purpose: attitude kept from it would show up as a nonzero x in
    // the level pass.
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = imu_data_factory(std::move(rx), s, {}, rt);
    ASSERT_TRUE(out);
    ImuData first = palm_sample(100);
    // Gravity along +y means a roll of 90°, whose quaternion x is sin(45°) ≈ 0.7071; gravity along
    // +z gives 0.
    first.linear_acceleration = {accel[0], accel[1], accel[2]};
    ASSERT_TRUE(tx.send(message_of(first)));
    EXPECT_NEAR(fused(*out).x, want_x, 1e-4);
  }

  // A lag of n is counted under "imu_data", whichever position the stream is.
  log::Capture cap;
  const auto dropped = [&] {
    auto e = stream_stats_entry(serial_, "imu_data");
    return e->dropped.load();
  };
  // The counter outlives a single subscription and is found by serial and stream name, so the test
  // compares against a baseline instead of expecting an absolute value.
  const auto before = dropped();
  for (int position = 0; position < 6; ++position) {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(4);
    // All ten go in before the factory is called, so nothing reads meanwhile. With room for 4,
    // samples 1000 to 1005 are overwritten and 1006 to 1009 remain, a lag of exactly 6 on every
    // pass.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(message_of(palm_sample(1000 + i))));
    auto out = imu_data_factory(std::move(rx), s, {}, rt);
    ASSERT_TRUE(out);
    EXPECT_EQ(next_of<ImuData>(*out).header.timestamp_us, 1006u);  // the oldest still held
  }
  // Six passes times six lost messages.
  EXPECT_EQ(dropped() - before, 36u);
  // One warning per pass, each giving the size of the lag rather than one line per lost message.
  EXPECT_EQ(cap.count(log::Level::Warn, "zarn_sdk::devices::zarn_glove::handlers::imu_fusion",
                      "imu_data handler: lagged 6 messages"),
            6u);
}

// A copy of the built-in left model with the transmitter moved to `x`.
std::string moved_left_model(double x) {
  std::string text(builtin_hand_urdf(false));
  const std::string from = "xyz=\"0.0069324460 0.0510058192 -0.0567050507\"";
  // The text must match the built-in model character for character. If it is not found, `replace`
  // gets npos and throws std::out_of_range, so a changed model fails here instead of testing an
  // unmoved transmitter. For x = 0.25 the new text is "0.2500000000 0 0".
  text.replace(text.find(from), from.size(), fmt::format("xyz=\"{:.10f} 0 0\"", x));
  return text;
}

// One subscription lives through the start, a good reload, a failed reload and its end; each stage
// relies on the model left by the one before.
TEST_F(GloveHandlers, TfStaticTicksAndReloads) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto rt = runtime(clock);
  auto s = store("erin");
  log::Capture cap;
  // The input's sender is a temporary that dies with this statement, so the input is already
  // closed. Records still arriving show that the timer drives the handler.
  auto out = tf_static_factory(Receiver(rt::broadcast::channel<HubMessage>(1).second), s, side_inputs("left"), rt);
  ASSERT_TRUE(out);

  // Reads one record and checks it against the clock, which stands still between advances, so the
  // stamps can be compared exactly. Each advance is paired with one call to keep the task in step.
  const auto expect_record = [&](std::array<float, 3> translation) {
    const auto ft = next_of<FrameTransforms>(*out);
    ASSERT_EQ(ft.transforms.size(), 2u);
    const auto& emf = ft.transforms[0];
    const auto& palm = ft.transforms[1];
    EXPECT_EQ(emf.timestamp_us, clock->utc_now_us());
    EXPECT_EQ(palm.timestamp_us, clock->utc_now_us());
    EXPECT_EQ(emf.parent_frame_id, "l_wrist");
    EXPECT_EQ(emf.child_frame_id, "l_hand_emf_tx");
    EXPECT_EQ(palm.parent_frame_id, "l_wrist");
    EXPECT_EQ(palm.child_frame_id, "l_palm_imu_link");
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(emf.translation[k], translation[k], 1e-7);
      // The palm link sits exactly where the transmitter does, and must move along with it when a
      // model is reloaded.
      EXPECT_EQ(palm.translation[k], emf.translation[k]);
    }
    // A w of 0 is a half turn, here about the line midway between y and z, which swaps y and z and
    // negates x.
    expect_rotation(palm.rotation, {0, 0.70710677f, 0.70710677f, 0});
  };
  // At once, then once a second.
  expect_record({0.0069324460f, 0.0510058192f, -0.0567050507f});
  // Nothing more may be queued until the clock moves, whatever real time passes.
  EXPECT_FALSE(out->try_recv().has_value());
  clock->advance(1s);
  expect_record({0.0069324460f, 0.0510058192f, -0.0567050507f});

  // A new model path: the next tick reloads.
  const auto good = home_.path() / "model_a.urdf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // store points at it.
  std::ofstream(good) << moved_left_model(0.25);
  ASSERT_TRUE(s->set(kHandModelPathKey, ParamValue(good.string())));
  // Read after the set, so it is the generation the reload reports in its log line.
  const auto g1 = s->hand_model_change_counter();
  clock->advance(1s);
  expect_record({0.25f, 0, 0});
  EXPECT_TRUE(cap.contains(log::Level::Info, kTfStaticTarget,
                           fmt::format("tf_static: reloaded hand model for sn={} generation={}", serial_, g1)));

  // A broken one: warned once, the old transform stays.
  const auto broken = home_.path() / "model_b.urdf";
  std::ofstream(broken) << "<robot name=\"left_hand\"><link";
  ASSERT_TRUE(s->set(kHandModelPathKey, ParamValue(broken.string())));
  const auto g2 = s->hand_model_change_counter();
  // Three ticks with the same broken file: the last good translation must come out each time,
  // while the count below allows a single warning.
  for (int i = 0; i < 3; ++i) {
    clock->advance(1s);
    expect_record({0.25f, 0, 0});
  }
  EXPECT_EQ(cap.count(log::Level::Warn, kTfStaticTarget,
                      fmt::format("tf_static: failed to reload hand model for sn={} generation={}, keeping previous "
                                  "model: Internal error: Failed to parse URDF string: ",
                                  serial_, g2)),
            1u);

  // The last receiver gone: the task ends at its next tick.
  std::weak_ptr<SdkParamStore> weak = s;
  s.reset();
  *out = Receiver(rt::broadcast::channel<HubMessage>(1).second);
  // The task sleeps until its tick, so the missing receiver is noticed only after the clock moves.
  clock->advance(1s);
  EXPECT_TRUE(wait_for([&] { return weak.expired(); }));
}

// At subscription there is no earlier model to keep, so a bad file is an error returned by the
// factory itself, unlike the failed reload above, which only warns.
TEST_F(GloveHandlers, TfStaticFailsWhenTheModelCannotBeBuilt) {
  auto s = store("frank");
  const auto broken = home_.path() / "model_c.urdf";
  std::ofstream(broken) << "not xml";
  ASSERT_TRUE(s->set(kHandModelPathKey, ParamValue(broken.string())));
  auto out = tf_static_factory(Receiver(rt::broadcast::channel<HubMessage>(1).second), s, side_inputs("right"),
                               runtime());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().to_string().starts_with("Internal error: Failed to parse URDF string: ")) << out.error().to_string();
}

TEST(GloveHandlerFactory, TheHubFindsTheLandedHandlers) {
  // The list is kept by hand, so a new handler is covered only once it is added here. The
  // factories are looked up but not called.
  for (auto h : {VirtualHandler::ImuData, VirtualHandler::Tf, VirtualHandler::TfStatic, VirtualHandler::EmfPoses,
                 VirtualHandler::EmfPosesStructural, VirtualHandler::HandJointAngles, VirtualHandler::HandSkeleton,
                 VirtualHandler::TipPoses, VirtualHandler::TactileZonesCache, VirtualHandler::TactilePointCloud,
                 VirtualHandler::TactileResidual, VirtualHandler::TactileBinary, VirtualHandler::KfImuThumb,
                 VirtualHandler::KfImuIndex, VirtualHandler::KfImuMiddle, VirtualHandler::KfImuRing,
                 VirtualHandler::KfImuPinky, VirtualHandler::KfImuPalm, VirtualHandler::SynthesizedHandJointAngles,
                 VirtualHandler::SynthesizedHandSkeleton, VirtualHandler::SynthesizedTipPoses}) {
    EXPECT_TRUE(default_virtual_handler_factory(h));
  }
}

}  // namespace
}  // namespace handlers_test
}  // namespace zarn::sdk::glove
