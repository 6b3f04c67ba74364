// The kf_imu and synthesized handlers called as the hub calls them, on real channels, with the process-wide stores
// they share: filter steps and forwarding, the filter registry's keys and resets, the consumer count and the
// records the synthesized streams republish.
#include <gtest/gtest.h>

#include <regex>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/kf_imu.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "glove/handler_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace kf_handlers_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::FusedHandJointAngles;
using core::schemas::HandJointAngles;
using core::schemas::ImuData;

// The header keeps its defaults, so tests that depend on device time set the timestamp themselves.
// The gyro's x rate is the one value that varies, which lets a test recognise a particular sample
// inside a filter.
ImuData imu_sample(double gyro_x) {
  ImuData d;
  d.linear_acceleration = {0.1, 0.2, 9.8};
  d.angular_velocity = {gyro_x, 0.0, 0.0};
  return d;
}

// A single byte that the handlers can't decode as an IMU sample. A message is a shared pointer to
// bytes, so tests can compare addresses to see that it was forwarded and not encoded anew.
HubMessage garbage() { return std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF}); }

// The handler's task steps the filter on another thread, so the count is read under the filter's
// own mutex.
std::uint64_t steps_of(SharedFingerKf& f) {
  std::lock_guard lock(f.mu);
  return f.kf.update_count;
}

// A lookup that finds nothing for any key, standing for a device without calibrated mountings.
ImuMountLookup no_mountings() {
  return [](std::string_view) { return std::optional<ImuMountMatrix>(); };
}

// The stores are process-wide: each test leaves none of its device's entries behind.
class KfHandlers : public GloveHandlers {
 protected:
  // Consumers are counted, and a failed test may leave several registered, so they are taken away
  // one by one until none is active.
  void TearDown() override {
    while (synthesized_consumers_active(serial_)) unregister_synthesized_consumer(serial_);
    synthesized_records_remove(serial_);
    kf_states_reset(serial_);
  }
};

// Each sample adds 5/8 to an accumulator, and reaching 1 makes a step and takes 1 away: 0.625,
// then 1.25 steps and leaves 0.25. After eight samples it is back at zero with five steps made,
// which turns 800 Hz into 500 Hz. The fractions are exact in binary, so no error builds up.
TEST(KfDecimationTest, FiveOfEightSamplesStepTheFilter) {
  KfDecimation d;
  const std::vector<std::pair<bool, double>> want{{false, 0.625}, {true, 0.25},  {false, 0.875}, {true, 0.5},
                                                  {true, 0.125},  {false, 0.75}, {true, 0.375},  {true, 0.0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.count(), want[i].first) << i;
    EXPECT_DOUBLE_EQ(d.accumulator, want[i].second) << i;
  }
}

// A message after a gap stands for the samples that never arrived; a gap longer than a stall for itself alone.
TEST(KfDecimationTest, AGapInDeviceTimeCountsTheSamplesMissingInIt) {
  KfDecimation d;
  EXPECT_EQ(d.count_at(1'000'000), 0u);  // 0.625
  EXPECT_EQ(d.count_at(1'001'250), 1u);  // 1.25 -> 0.25
  // 10'000 us at 1'250 us per sample is eight samples, worth 8 * 0.625 = 5. With the 0.25 left
  // over that makes 5.25, so five steps are due and 0.25 stays.
  EXPECT_EQ(d.count_at(1'011'250), 5u) << "eight samples' time: 0.25 + 5";
  EXPECT_DOUBLE_EQ(d.accumulator, 0.25);
  // A repeated timestamp adds one sample's share and no gap: 0.25 + 0.625 = 0.875, still short of
  // a step.
  EXPECT_EQ(d.count_at(1'011'250), 0u) << "the same time again counts once";
  EXPECT_EQ(d.count_at(1'011'250 + KfDecimation::kMaxGapUs + 1), 1u) << "a stall: one sample, 0.875 + 0.625";
  EXPECT_EQ(d.count_at(0), 1u) << "unstamped: one sample, 0.5 + 0.625";
}

TEST_F(KfHandlers, AFingerStepsFiveOfEightAndForwardsEachMessageItself) {
  auto rt = runtime();
  auto s = store();
  // Taken from the registry before the handler starts. Both use the same serial, side and finger,
  // so this is the very filter the handler steps; false means the left hand.
  auto filter = kf_state_for(*s, false, "index");
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  auto out = kf_imu_finger_factory("index")(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out);
  // The running total of the decimation pattern, in which samples 2, 4, 5, 7 and 8 step.
  const std::vector<std::uint64_t> steps_after{0, 1, 1, 2, 3, 3, 4, 5};
  for (std::size_t i = 0; i < steps_after.size(); ++i) {
    HubMessage m = message_of(imu_sample(0.01 * static_cast<double>(i)));
    ASSERT_TRUE(tx.send(m));
    auto got = out->blocking_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(), m.get()) << "the message itself, unchanged";
    // Checked right after the message comes out, so the handler has to finish the step before it
    // forwards.
    EXPECT_EQ(steps_of(*filter), steps_after[i]) << i;
  }
}

// A finger handler that finds a backlog (a host behind its IMU stream) steps every sample but makes the unscented
// update only every 10 ms of device time and for the newest: fed one at a time the same samples measure each step.
TEST_F(KfHandlers, ABacklogStepsEverySampleAndMeasuresEveryTenMilliseconds) {
  auto rt = runtime();
  auto s = store();
  const auto run = [&](bool as_backlog) {
    // Each run needs a fresh filter. The reset has to come before the lookup, or the test would
    // hold the previous run's filter while the handler steps a new one.
    kf_states_reset(s->serial());
    auto filter = kf_state_for(*s, false, "middle");
    // Room for all 40 messages, so the backlog run loses none to overwriting.
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(64);
    std::vector<HubMessage> messages;
    for (std::uint64_t n = 0; n < 40; ++n) {  // 50 ms of 800 Hz samples, turning
      ImuData d = imu_sample(0.5);
      d.header.timestamp_us = 1'000'000 + 1'250 * n;
      messages.push_back(message_of(d));
    }
    // Declared outside the branches so that the output stays open until the filter has been read.
    std::optional<rt::broadcast::Receiver<HubMessage>> out;
    if (as_backlog) {
      // All messages are queued before the handler exists, so it finds them waiting as a backlog.
      for (const auto& m : messages) EXPECT_TRUE(tx.send(m));
      auto o = kf_imu_finger_factory("middle")(std::move(rx), s, side_inputs("left"), rt);
      EXPECT_TRUE(o);
      out.emplace(std::move(*o));
      for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(out->blocking_recv());
    } else {
      auto o = kf_imu_finger_factory("middle")(std::move(rx), s, side_inputs("left"), rt);
      EXPECT_TRUE(o);
      out.emplace(std::move(*o));
      // Waiting for each forwarded message keeps the queue at one at most, so no backlog can form.
      for (const auto& m : messages) {
        EXPECT_TRUE(tx.send(m));
        EXPECT_TRUE(out->blocking_recv());
      }
    }
    // Copies the filter under its lock, so the two runs can be compared after the registry has
    // been reset.
    std::lock_guard lock(filter->mu);
    return filter->kf;
  };
  // The backlog's first message is taken as it is received, so the first step measures in both runs.
  const algorithms::OnlineFingerKf one_by_one = run(false), backlog = run(true);
  // 40 samples * 0.625 = 25 steps.
  EXPECT_EQ(one_by_one.update_count, 25u);
  EXPECT_EQ(backlog.update_count, one_by_one.update_count) << "every sample steps";
  EXPECT_EQ(backlog.finger.q, one_by_one.finger.q) << "and reaches the attitude";
  // A step without a measurement still adds uncertainty but takes none away, so the backlog's
  // covariance ends up larger although the attitude is equal.
  EXPECT_GT(backlog.p.trace(), one_by_one.p.trace()) << "fewer updates leave the covariance wider";
}

// 4000 samples * 5/8 make exactly 2500 steps, the first point at which a report is due, so a
// single line is expected.
TEST_F(KfHandlers, EveryTwoThousandFiveHundredStepsAFingerReportsItsStepTime) {
  auto rt = runtime();
  auto s = store();
  rt::log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  auto out = kf_imu_finger_factory("pinky")(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out);
  const HubMessage m = message_of(imu_sample(0.01));
  for (int i = 0; i < 4000; ++i) {  // 2500 steps
    // Each message is taken out before the next goes in, so the 16-place channels can't overflow
    // and every sample is counted.
    ASSERT_TRUE(tx.send(m));
    ASSERT_TRUE(out->blocking_recv());
  }
  std::vector<std::string> health;
  for (const auto& r : cap.records()) {
    if (r.target == kKfImuTarget && r.level == rt::log::Level::Debug) health.push_back(r.message);
  }
  ASSERT_EQ(health.size(), 1u);
  // The timings depend on the machine, so the pattern fixes the wording and lets the numbers vary,
  // exponents included. The 2000 us budget is the period of the 500 Hz target.
  EXPECT_TRUE(std::regex_match(health[0], std::regex("kf step health \\[pinky\\]: ema=[0-9.e+-]+us/step \\(budget 2000\\), "
                                                     "rate=[0-9.e+-]+Hz \\(target 500\\), total 2500")))
      << health[0];
}

// A finger drops what it can't decode before counting it. The palm counts and forwards every
// message, and decodes just those on which its decimation fires.
TEST_F(KfHandlers, AFingerDropsAnUndecodableMessageAndThePalmForwardsIt) {
  auto rt = runtime();
  auto s = store();
  auto finger = kf_state_for(*s, true, "ring");
  {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = kf_imu_finger_factory("ring")(std::move(rx), s, side_inputs("right"), rt);
    ASSERT_TRUE(out);
    ASSERT_TRUE(tx.send(garbage()));
    HubMessage good = message_of(imu_sample(0));
    ASSERT_TRUE(tx.send(good));
    auto got = out->blocking_recv();
    ASSERT_TRUE(got);
    // The first message to come out is the good one, which shows that the garbage was not
    // forwarded.
    EXPECT_EQ(got->get(), good.get());
    // Had the garbage been counted, the good sample would have brought the accumulator to 1.25 and
    // made a step.
    EXPECT_EQ(steps_of(*finger), 0u) << "the dropped message was not counted";
  }
  // The palm counts every message and feeds each decodable one it processes to all five filters.
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  auto out = kf_imu_palm_factory(std::move(rx), s, side_inputs("right"), rt);
  ASSERT_TRUE(out);
  // The three decodable samples have different rates, so the value that ends up in the filters
  // tells which one was processed.
  std::vector<HubMessage> sent{message_of(imu_sample(0.5)), garbage(), message_of(imu_sample(0.25)),
                               message_of(imu_sample(0.75))};
  // 0.625, 1.25 (garbage: warned), 0.875, 1.5 (processed)
  for (const auto& m : sent) ASSERT_TRUE(tx.send(m));
  for (const auto& m : sent) {
    auto got = out->blocking_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get(), m.get());
  }
  // The second message fired but could not be decoded, and the first and third did not fire. So
  // 0.75 from the fourth is the one rate that reached the filters, and it has to be in all five.
  for (auto name : kKfFingers) {
    auto f = kf_state_for(*s, true, name);
    std::lock_guard lock(f->mu);
    EXPECT_TRUE(f->kf.palm_initialized) << name;
    EXPECT_DOUBLE_EQ(f->kf.palm_gyro.x(), 0.75) << name;
  }
}

TEST_F(KfHandlers, AResubscriptionKeepsTheFilterAndAResetMakesANewOne) {
  auto rt = runtime();
  auto s = store();
  // The channel and the output live inside the lambda, so each call is a complete subscription
  // that ends on return. What carries over between calls is the filter in the registry.
  const auto feed = [&](std::size_t n) {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = kf_imu_finger_factory("thumb")(std::move(rx), s, side_inputs("left"), rt);
    ASSERT_TRUE(out);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(tx.send(message_of(imu_sample(0))));
      ASSERT_TRUE(out->blocking_recv());
    }
  };
  feed(2);  // one step
  auto first = kf_state_for(*s, false, "thumb");
  EXPECT_EQ(steps_of(*first), 1u);
  feed(2);  // a fresh decimation: one more step on the same filter
  EXPECT_EQ(kf_state_for(*s, false, "thumb"), first);
  EXPECT_EQ(steps_of(*first), 2u);
  // The reset takes the filter out of the registry without destroying it: the pointer held here
  // keeps the old one readable for the comparison below.
  kf_states_reset(serial_);
  auto second = kf_state_for(*s, false, "thumb");
  EXPECT_NE(second, first);
  EXPECT_EQ(steps_of(*second), 0u);
  feed(2);
  EXPECT_EQ(steps_of(*second), 1u);
  // The old filter stays at two steps, so the new subscription fed the new one alone.
  EXPECT_EQ(steps_of(*first), 2u);
}

TEST_F(KfHandlers, SerialsThatShareAPrefixNeverShareOrResetFilters) {
  // The second serial continues the first with a separator character. If keys were joined as text
  // and reset by prefix, clearing "A|" would also clear the filters of "A|B".
  const std::string a = serial_ + "A", ab = serial_ + "A|B";
  auto fa = kf_state_for(a, "index", no_mountings());
  auto fab = kf_state_for(ab, "index", no_mountings());
  EXPECT_NE(fa, fab);
  kf_states_reset(a);
  EXPECT_EQ(kf_state_for(ab, "index", no_mountings()), fab);
  EXPECT_NE(kf_state_for(a, "index", no_mountings()), fa);
  // TearDown resets the fixture's own serial, so the entries of these two longer serials have to
  // be removed here.
  kf_states_reset(ab);
  kf_states_reset(a);
}

// What the filter registry logs, by level.
std::vector<std::string> shared_texts(const rt::log::Capture& cap, rt::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    // Filtering by target keeps lines logged by other components out of the exact comparisons.
    if (r.level == level && r.target == kKfSharedTarget) out.push_back(r.message);
  }
  return out;
}

TEST_F(KfHandlers, MissingMountingsWarnOncePerFilterCreated) {
  using rt::log::Level;
  rt::log::Capture cap;
  const auto made = kf_state_for(serial_, "middle", no_mountings());
  // The second lookup finds the existing filter, so it adds no warnings to the two expected below.
  EXPECT_EQ(kf_state_for(serial_, "middle", no_mountings()), made);
  EXPECT_EQ(shared_texts(cap, Level::Warn),
            (std::vector<std::string>{
                "imu_mount: no imu_mount.middle.r_dh_imu — pinning identity; run calibrate_imu_mount",
                "imu_mount: no imu_mount.palm.b_palm — palm chain uses identity"}));
  EXPECT_EQ(shared_texts(cap, Level::Info),
            (std::vector<std::string>{
                "imu_mount: palm closure constants incomplete (middle) — falling back to the seam estimator"}));
  {
    std::lock_guard lock(made->mu);
    // Falling back to identity still counts as a mounting taken from the parameters: the flag is
    // set although the lookup found nothing.
    EXPECT_TRUE(made->kf.mount_from_params);
    EXPECT_TRUE(made->kf.r_dh_imu.isIdentity());
    EXPECT_FALSE(made->kf.has_b_palm_emf || made->kf.has_b_palm_planted || made->kf.has_r_rx_imu);
  }
  kf_states_reset(serial_);
  (void)kf_state_for(serial_, "middle", no_mountings());
  // Two warnings for each filter created, and two were created: 2 * 2 = 4.
  EXPECT_EQ(shared_texts(cap, Level::Warn).size(), 4u) << "a new filter warns again";
  kf_states_reset(serial_);
}

TEST_F(KfHandlers, FoundMountingsAreTakenAndTheClosureNeedsBoth) {
  using rt::log::Level;
  // A quarter turn about z, written row by row. It is not symmetric, so the signs checked at (0,
  // 1) and (1, 0) would be swapped if the matrix were read by columns.
  const ImuMountMatrix turn{0, -1, 0, 1, 0, 0, 0, 0, 1};
  rt::log::Capture cap;
  auto all = kf_filter_new("pinky", [&](std::string_view) { return std::optional(turn); });
  EXPECT_TRUE(shared_texts(cap, Level::Warn).empty());
  EXPECT_EQ(shared_texts(cap, Level::Info),
            (std::vector<std::string>{"imu_mount: palm closure constants complete (pinky)"}));
  EXPECT_DOUBLE_EQ(all->kf.r_dh_imu(0, 1), -1);
  EXPECT_DOUBLE_EQ(all->kf.b_palm(1, 0), 1);
  EXPECT_TRUE(all->kf.has_b_palm_emf && all->kf.has_b_palm_planted && all->kf.has_r_rx_imu);
  // The lookup has every mounting but this one. The planted palm mounting and r_rx_imu are used as
  // a pair, so with one missing both stay off and b_palm_planted keeps identity, while the EMF
  // palm mounting is taken on its own.
  auto half = kf_filter_new("pinky", [&](std::string_view key) {
    return key == "pinky.r_rx_imu" ? std::nullopt : std::optional(turn);
  });
  EXPECT_TRUE(half->kf.has_b_palm_emf);
  EXPECT_FALSE(half->kf.has_b_palm_planted || half->kf.has_r_rx_imu);
  EXPECT_TRUE(half->kf.b_palm_planted.isIdentity());
}

TEST_F(KfHandlers, TheConsumerCountPairsRegistrations) {
  EXPECT_FALSE(synthesized_consumers_active(serial_));
  // With no consumer registered this must leave the count at zero. If it went below, the
  // registration that follows would not make the serial active.
  unregister_synthesized_consumer(serial_);  // nothing to take away
  register_synthesized_consumer(serial_);
  {
    // The guard registers on construction and unregisters at the end of its scope, so the count
    // goes 1, 2, 1 and the stream stays active throughout.
    SynthesizedConsumerGuard second(serial_);
    EXPECT_TRUE(synthesized_consumers_active(serial_));
  }
  EXPECT_TRUE(synthesized_consumers_active(serial_));
  unregister_synthesized_consumer(serial_);
  EXPECT_FALSE(synthesized_consumers_active(serial_));
}

TEST_F(KfHandlers, QueuedTriggersGiveOneRecordAndEachStoredRecordGoesOnce) {
  auto rt = runtime();
  auto s = store();
  auto& st = synthesized_fused_angles_store();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  auto record = std::make_shared<const FusedHandJointAngles>(FusedHandJointAngles{.header = {.seq = 7, .timestamp_us = 0, .frame_id = ""}, .fingers = {}});
  st.set(serial_, record);
  // Ten triggers wait before the handler starts, yet one record was stored, so one goes out.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(message_of(HandJointAngles{})));
  auto out = synthesized_hand_joint_angles_factory()(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out);
  EXPECT_EQ(next_of<FusedHandJointAngles>(*out).header.seq, 7u);
  ASSERT_TRUE(tx.send(message_of(HandJointAngles{})));  // the same record: nothing
  // An equal record stored after a clear is a new one.
  st.remove(serial_);
  ASSERT_TRUE(tx.send(message_of(HandJointAngles{})));  // empty store: nothing
  // A separate object with the same contents, which must still count as new. The first record is
  // kept alive by this test, so the two can't share an address.
  st.set(serial_, std::make_shared<const FusedHandJointAngles>(*record));
  ASSERT_TRUE(tx.send(message_of(HandJointAngles{})));
  EXPECT_EQ(next_of<FusedHandJointAngles>(*out).header.seq, 7u);
  // The total does not depend on when the quiet triggers are handled: each meets the old record,
  // an empty store or the new record, and the new one goes out once. The pause lets a surplus
  // record show itself.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(out->try_recv()) << "exactly two records";
  EXPECT_TRUE(synthesized_consumers_active(serial_));
  st.remove(serial_);
}

TEST_F(KfHandlers, EndingEverySynthesizedHandlerRemovesTheCount) {
  auto rt = runtime();
  auto s = store();
  // Senders and outputs are kept in separate lists, so that either end of each handler can be
  // closed on its own.
  std::vector<rt::broadcast::Sender<HubMessage>> triggers;
  std::vector<Receiver> outs;
  for (auto factory : {synthesized_hand_joint_angles_factory(), synthesized_hand_skeleton_factory(),
                       synthesized_tip_poses_factory()}) {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = factory(std::move(rx), s, side_inputs("right"), rt);
    ASSERT_TRUE(out);
    triggers.push_back(std::move(tx));
    outs.push_back(std::move(*out));
  }
  ASSERT_TRUE(wait_for([&] { return synthesized_consumers_active(serial_); }));
  // One ends as its upstream closes, one as nobody reads it (at its next trigger), one both.
  { auto gone = std::move(triggers[0]); }
  { auto gone = std::move(outs[1]); }
  // Its output has no reader any more, but the handler notices that on a trigger, so it needs one
  // to end.
  ASSERT_TRUE(triggers[1].send(message_of(HandJointAngles{})));
  { auto gone = std::move(triggers[2]); }
  { auto gone = std::move(outs[2]); }
  // The serial becomes inactive when the last of the three registrations is gone, so a handler
  // that ended without unregistering would make this wait fail.
  EXPECT_TRUE(wait_for([&] { return !synthesized_consumers_active(serial_); }));
}

}  // namespace
}  // namespace kf_handlers_test
}  // namespace zarn::sdk::glove
