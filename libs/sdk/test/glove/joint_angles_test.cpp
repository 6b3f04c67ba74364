// The hand_joint_angles, hand_skeleton and tip_poses factories called as the hub calls them, on real channels:
// bursts solved frame by frame and a backlog drained to its newest frame, the hand-model reload, the FK snapshot
// and latest angles they leave for the other streams, and the two snapshot-triggered streams.
#include <gtest/gtest.h>

#include <fstream>

#include "algorithms/fk_snapshot_share.hpp"
#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/latest_joint_angles.hpp"
#include "glove/handler_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {
namespace joint_angles_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using algorithms::FkSnapshot;
using core::schemas::EmfPoseArray;
using core::schemas::FingertipPoses;
using core::schemas::HandJointAngles;
using core::schemas::HandSkeleton;

// Captured log lines are matched by target as well as by text, so these three strings have to
// equal the targets the handlers log under; a renamed target fails the count and contains checks.
constexpr std::string_view kJointTarget = "zarn_sdk::devices::zarn_glove::handlers::hand_joint_angles";
constexpr std::string_view kSkeletonTarget = "zarn_sdk::devices::zarn_glove::handlers::hand_skeleton";
constexpr std::string_view kTipTarget = "zarn_sdk::devices::zarn_glove::handlers::tip_poses";

// Five coils in front of a left hand's transmitter.
EmfPoseArray emf_frame(std::uint32_t seq) {
  EmfPoseArray out;
  // Device time is derived from the sequence number, one millisecond per frame: seq 80 carries
  // 80000 us, the value the backlog test later finds in the snapshot.
  out.header = {.seq = seq, .timestamp_us = 1000ull * seq, .frame_id = "l_hand_emf_tx"};
  for (std::size_t f = 0; f < 5; ++f) {
    core::schemas::EmfPose p;
    // The five coils stand 0.02 apart along x, from 0.00 to 0.08, at the same y and z.
    p.pose.position = {0.02f * static_cast<float>(f), 0.08f, 0.03f};
    p.confidence = 0.9f;
    out.poses.push_back(p);
  }
  return out;
}

// Reads the live counter for one serial and topic pair. It is a running total, so a test that may
// already have caused drops has to compare against an earlier reading.
std::uint64_t dropped(std::string_view serial, std::string_view topic) {
  return stream_stats_entry(serial, topic)->dropped.load();
}

class JointAngles : public GloveHandlers {};

// A short burst (the delivery's jitter) is solved frame by frame, nothing lost.
TEST_F(JointAngles, AShortBurstIsSolvedFrameByFrame) {
  auto rt = runtime();
  auto s = store();
  // A capacity of 16 holds the whole burst. The three frames span 2 ms of device time, so they are
  // solved one after the other and not drained like a backlog.
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  // The frames queue before the task's first wake-up: the factory builds the solver before it spawns.
  for (std::uint32_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(tx.send(message_of(emf_frame(seq))));
  auto out = make_hand_joint_angles_factory()(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out) << out.error().to_string();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(next_of<HandJointAngles>(*out).header.seq, seq);
  EXPECT_EQ(dropped(serial_, "hand_joint_angles"), 0u);
}

// A backlog spanning more than the pairing tolerance of device time (80 frames a millisecond apart) is drained to
// its newest frame, the others counted as lost.
TEST_F(JointAngles, ABacklogIsSolvedOnlyAtItsNewestFrameAndTheOthersCountAsLost) {
  auto rt = runtime();
  auto s = store();
  log::Capture cap;
  // All 80 frames fit in 128 places, so the channel overwrites nothing and the 79 losses come from
  // the handler passing frames over.
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(128);
  // The frames queue before the task's first wake-up: the factory builds the solver before it spawns.
  for (std::uint32_t seq = 1; seq <= 80; ++seq) ASSERT_TRUE(tx.send(message_of(emf_frame(seq))));
  auto out = make_hand_joint_angles_factory()(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto angles = next_of<HandJointAngles>(*out);
  EXPECT_EQ(angles.header.seq, 80u);
  ASSERT_EQ(angles.fingers.size(), 5u);
  // Read without waiting once the result is in, so the handler has to count the passed-over
  // frames, and log them, before it sends the solve: 80 queued less 1 solved is 79.
  EXPECT_EQ(dropped(serial_, "hand_joint_angles"), 79u);
  EXPECT_EQ(cap.count(log::Level::Warn, kJointTarget, "hand_joint_angles handler lagged 79 messages"), 1u)
      << "the frames passed over are told, not only counted";
  // A missing second result can't be waited for, so the test gives the task a short time in which
  // an extra solve would show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(out->try_recv()) << "one solve";
  // The solution is left for the other streams.
  auto snap = algorithms::fk_snapshot_latest(*algorithms::fk_snapshot_share_for(serial_));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->seq, 80u);
  EXPECT_EQ(snap->timestamp_us, 80000u);
  // One wrist frame and four frames for each of five fingers: 1 + 5 * 4 = 21.
  EXPECT_EQ(snap->joint_frames.size(), 21u);
  EXPECT_EQ(snap->tip_poses.size(), 5u);
  EXPECT_EQ(snap->finger_confidence[3], angles.fingers[3].confidence);
  auto latest = latest_hand_joint_angles_get(serial_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, angles);
  // The upstream closes: the task ends and takes its entry with it.
  { auto gone = std::move(tx); }
  // The entry goes when the task notices the closed channel, which happens at its own pace, so
  // this polls and does not check once.
  EXPECT_TRUE(wait_for([&] { return latest_hand_joint_angles_get(serial_) == nullptr; }));
}

// A new model path moves the store's change counter, and the handler picks the change up with a
// later frame. A generation that failed to load is not tried again, so three frames give one
// warning, while a newer generation gets its own attempt.
TEST_F(JointAngles, AFailedReloadWarnsOnceAndALaterGenerationRetries) {
  auto rt = runtime();
  auto s = store("erin");
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = make_hand_joint_angles_factory()(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto broken = home_.path() / "broken_left.urdf";
  // The document has a robot but no joints, so it is the search for an expected joint that fails.
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before its path is stored.
  std::ofstream(broken) << "<robot name=\"left_hand\"></robot>";
  ASSERT_TRUE(s->set(kHandModelPathKey, ParamValue(broken.string())));
  // Taken after the set and before the next one, so it is the generation that the failure message
  // quotes.
  const auto g1 = s->hand_model_change_counter();
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(tx.send(message_of(emf_frame(seq))));
    // Each result is awaited before the next frame goes in, so the handler meets the failed
    // generation on three separate frames.
    EXPECT_EQ(next_of<HandJointAngles>(*out).header.seq, seq) << "still solving with the old model";
  }
  const std::string failed = fmt::format("hand_joint_angles: failed to reload hand model for sn={} generation={}, "
                                         "keeping previous model: Internal error: hand_solver: URDF missing expected "
                                         "joint 'thumb_rx_coil_fixed'",
                                         serial_, g1);
  EXPECT_EQ(cap.count(log::Level::Warn, kJointTarget, failed), 1u);
  const auto good = home_.path() / "good_left.urdf";
  // The false argument asks for the left hand's model, matching the side the handler was given.
  std::ofstream(good) << builtin_hand_urdf(false);
  ASSERT_TRUE(s->set(kHandModelPathKey, ParamValue(good.string())));
  const auto g2 = s->hand_model_change_counter();
  ASSERT_TRUE(tx.send(message_of(emf_frame(4))));
  EXPECT_EQ(next_of<HandJointAngles>(*out).header.seq, 4u);
  // Checked as soon as frame 4 is out, which requires the reload to be done and logged before that
  // frame's result is sent.
  EXPECT_TRUE(cap.contains(log::Level::Info, kJointTarget,
                           fmt::format("hand_joint_angles: reloaded hand model for sn={} generation={}", serial_, g2)));
}

// Two tasks for one serial share a single latest-angles entry. When the older one ends it may
// clear the entry only if it is still its own, or the newer stream would lose its angles.
TEST_F(JointAngles, AnOldTaskEndingLeavesTheNewTasksEntry) {
  auto rt = runtime();
  auto s = store();
  auto [old_tx, old_rx] = rt::broadcast::channel<HubMessage>(8);
  auto old_out = make_hand_joint_angles_factory()(std::move(old_rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(old_out);
  ASSERT_TRUE(old_tx.send(message_of(emf_frame(1))));
  (void)next_of<HandJointAngles>(*old_out);
  auto [new_tx, new_rx] = rt::broadcast::channel<HubMessage>(8);
  auto new_out = make_hand_joint_angles_factory()(std::move(new_rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(new_out);
  ASSERT_TRUE(new_tx.send(message_of(emf_frame(2))));
  (void)next_of<HandJointAngles>(*new_out);
  // The old task ends at its next failed send.
  { auto gone = std::move(*old_out); }
  // The send succeeds because the old task still holds its receiver. Solving frame 3 then finds no
  // reader for the result, and that ends the task.
  ASSERT_TRUE(old_tx.send(message_of(emf_frame(3))));
  EXPECT_TRUE(wait_for([&] { return old_tx.receiver_count() == 0; }));
  auto latest = latest_hand_joint_angles_get(serial_);
  ASSERT_TRUE(latest);
  // Frame 2 came from the new task. Frame 3, solved by the old one without a reader, may neither
  // replace it nor clear it.
  EXPECT_EQ(latest->header.seq, 2u);
}

// Puts hand-made snapshots in the share for this serial, so the skeleton and tip streams run
// without a solver. Their input message is a bare trigger: an empty HandJointAngles is enough, and
// the data comes from the share.
class SnapshotStreams : public GloveHandlers {
 protected:
  std::shared_ptr<algorithms::FkSnapshotShare> share() { return algorithms::fk_snapshot_share_for(serial_); }
  // At least 21 frames are needed, because the last fingertip is read from index 4 + 4 * 4 = 20.
  void publish(std::uint32_t seq, std::size_t frames = 21) {
    auto snap = std::make_shared<FkSnapshot>();
    snap->seq = seq;
    snap->timestamp_us = 500 + seq;
    // A different confidence for each finger shows which finger a joint took its value from; their
    // mean is 0.3.
    snap->finger_confidence = {0.1, 0.2, 0.3, 0.4, 0.5};
    for (std::size_t i = 0; i < frames; ++i) {
      core::schemas::SkeletonJoint j;
      j.name = "joint" + std::to_string(i);
      // The x coordinate repeats the joint's index, so a pose in the output can be traced back to
      // its joint.
      j.pose.position = {static_cast<float>(i), 0, 0};
      snap->joint_frames.push_back(j);
    }
    // Tips are the last joints of each finger: indices 4, 8, 12, 16 and 20.
    for (std::size_t f = 0; f < 5; ++f) snap->tip_poses.push_back(snap->joint_frames[4 + 4 * f].pose);
    algorithms::fk_snapshot_publish(*share(), std::move(snap));
  }
};

TEST_F(SnapshotStreams, SkeletonFromTheLatestSnapshot) {
  auto rt = runtime();
  auto s = store();
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = hand_skeleton_factory(std::move(rx), s, side_inputs("right"), rt);
  ASSERT_TRUE(out);
  const auto trigger = [&] { ASSERT_TRUE(tx.send(message_of(HandJointAngles{}))); };

  trigger();  // no snapshot yet
  // The log line proves the first trigger was handled while the share was still empty. Publishing
  // earlier could let that trigger find snapshot 10.
  EXPECT_TRUE(wait_for([&] {
    return cap.contains(log::Level::Debug, kSkeletonTarget, "hand_skeleton: FK snapshot not yet available, skipping frame");
  }));
  // One joint more than the wrist and the fingers account for, to see what confidence a joint
  // without a finger gets.
  publish(10, 22);
  trigger();
  const auto sk = next_of<HandSkeleton>(*out);
  EXPECT_EQ(sk.header.seq, 10u);
  EXPECT_EQ(sk.header.timestamp_us, 510u);
  EXPECT_EQ(sk.header.frame_id, "r_wrist");
  ASSERT_EQ(sk.joints.size(), 22u);
  EXPECT_FLOAT_EQ(sk.joints[0].confidence, 0.3f) << "the wrist: the mean";
  // Joints 1 to 4 belong to finger 0 and 17 to 20 to finger 4, so the finger is (i - 1) / 4. Joint
  // 21 would give finger 5, which does not exist, and gets zero.
  EXPECT_FLOAT_EQ(sk.joints[1].confidence, 0.1f);
  EXPECT_FLOAT_EQ(sk.joints[20].confidence, 0.5f);
  EXPECT_EQ(sk.joints[21].confidence, 0.0f);
  EXPECT_EQ(sk.joints[7].name, "joint7");

  // Earlier triggers may have counted as dropped too, so the duplicate is measured as a
  // difference.
  const auto before = dropped(serial_, "hand_skeleton");
  trigger();  // the same snapshot again
  EXPECT_TRUE(wait_for([&] { return dropped(serial_, "hand_skeleton") == before + 1; }));
  // Counted before it is logged: the line may come a moment after the count.
  EXPECT_TRUE(wait_for([&] {
    return cap.contains(log::Level::Debug, kSkeletonTarget, "hand_skeleton: duplicate trigger for share seq=10, skipping");
  }));

  // Skipping from 10 to 13 is reported as lag, but the snapshot is still emitted.
  publish(13);
  trigger();
  EXPECT_EQ(next_of<HandSkeleton>(*out).header.seq, 13u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kSkeletonTarget,
                           "hand_skeleton: share advanced 3 frames since last emit (seq 10 → 13), consumer lag"));
  // The largest 32-bit value. From here to 0 the unsigned difference is 1, so the next snapshot
  // follows directly and must not be reported as lag.
  publish(4294967295u);
  trigger();
  (void)next_of<HandSkeleton>(*out);
  publish(0);
  trigger();
  EXPECT_EQ(next_of<HandSkeleton>(*out).header.seq, 0u);
  EXPECT_FALSE(cap.contains(log::Level::Debug, kSkeletonTarget, "(seq 4294967295 → 0)")) << "a wrap is one step";
}

TEST_F(SnapshotStreams, TipPosesAreNumberedByTheStream) {
  auto rt = runtime();
  auto s = store();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = tip_poses_factory(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(out);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Share numbers run 105, 110, 115 while the emitted ones run 1, 2, 3, so the stream keeps its
    // own count. The timestamp does come from the snapshot: 500 + 105 = 605.
    publish(100 + 5 * n);
    ASSERT_TRUE(tx.send(message_of(HandJointAngles{})));
    const auto tips = next_of<FingertipPoses>(*out);
    EXPECT_EQ(tips.header.seq, n);
    EXPECT_EQ(tips.header.timestamp_us, 600u + 5 * n);
    EXPECT_EQ(tips.header.frame_id, "l_wrist");
    ASSERT_EQ(tips.poses.size(), 5u);
    // Tip 2 is joint 4 + 4 * 2 = 12, whose x is 12.
    EXPECT_EQ(tips.poses[2].pose.position[0], 12.0f);
    EXPECT_FLOAT_EQ(tips.poses[4].confidence, 0.5f);
  }
}

}  // namespace
}  // namespace joint_angles_test
}  // namespace zarn::sdk::glove
