// The EMF/IMU fusion of hand_joint_angles: the EMF gate, the post filters and their forward kinematics, the records
// a fused frame stores, the pairing of each frame with the filters' IMU in device time, the unbinding when the
// synthesized streams go, and the clean-up of the newest task.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/imu_pairing.hpp"
#include "devices/zarn_glove/pairing.hpp"
#include "devices/zarn_glove/handlers/joint_angle_fusion.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "glove/handler_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace joint_angle_fusion_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using core::schemas::HandJointAngles;
constexpr double kDeg = std::numbers::pi / 180;

// ---- the EMF gate ----

TEST(EmfGateTest, SteadyGoodConfidenceIsUsableAfterFourTenthsOfASecond) {
  EmfGate g;
  for (int i = 0; i < 39; ++i) EXPECT_FALSE(emf_gate(g, 0.9, 0.01)) << i;  // 0.35 s is among these
  EXPECT_TRUE(emf_gate(g, 0.9, 0.01));                                    // 0.4 s
  EXPECT_TRUE(emf_gate(g, 0.9, 0.01));
  EXPECT_FALSE(emf_gate(g, 0.8, 0.01)) << "below 0.85: unusable in the same frame";
  EXPECT_FALSE(emf_gate(g, 0.9, 0.01)) << "and the recovery starts again";
}

TEST(EmfGateTest, AFastDropTripsTheRateWhileTheConfidenceIsStillGood) {
  EmfGate g;
  for (int i = 0; i < 50; ++i) emf_gate(g, 1.0, 0.01);
  ASSERT_TRUE(g.usable);
  EXPECT_FALSE(emf_gate(g, 0.86, 0.001));
  EXPECT_LT(g.smoothed_rate, -0.15);
  // A slow sag above the threshold does not.
  EmfGate slow;
  for (int i = 0; i < 50; ++i) emf_gate(slow, 1.0, 0.01);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(emf_gate(slow, 1.0 - 0.001 * i, 0.01)) << i;
}

TEST(FusionFrameDt, TheGapBelowATenthOfASecondElseTheEmfPeriod) {
  std::optional<double> prev;
  EXPECT_DOUBLE_EQ(fusion_frame_dt(prev, 10.0), 1.0 / 120);
  EXPECT_NEAR(fusion_frame_dt(prev, 10.02), 0.02, 1e-12);
  EXPECT_DOUBLE_EQ(fusion_frame_dt(prev, 10.17), 1.0 / 120);
  EXPECT_DOUBLE_EQ(fusion_frame_dt(prev, 10.16), 1.0 / 120) << "backwards";
  EXPECT_DOUBLE_EQ(*prev, 10.16);
}

// ---- forward kinematics and the post filters ----

PostFilterState straight_finger(bool thumb, bool mirror) {
  PostFilterState s = post_filter_new(thumb, mirror);
  update_finger_geometry(s, Vec3d(0.01, 0.02, 0), Vec3d(0.01, 0.02, -0.04), Vec3d(0.01, 0.02, -0.075),
                         Vec3d(0.01, 0.02, -0.105));
  return s;
}

TEST(FingerFkTest, ZeroAnglesAreAStraightChainDownZ) {
  for (bool thumb : {false, true}) {
    const PostFilterState s = straight_finger(thumb, false);
    ASSERT_TRUE(s.geometry_valid);
    const FingerFk fk = finger_fk(s, Angles5{});
    EXPECT_TRUE(fk.positions[3].isApprox(Vec3d(0.01, 0.02, -0.105), 1e-12)) << thumb;
    for (const auto& r : fk.rotations) EXPECT_TRUE(r.isIdentity(1e-15));
  }
  // A right-handed turn about x swings the chain toward +y.
  const FingerFk bent = finger_fk(straight_finger(false, false), Angles5{std::numbers::pi / 2, 0, 0, 0, 0});
  EXPECT_TRUE(bent.positions[3].isApprox(Vec3d(0.01, 0.02 + 0.105, 0), 1e-12));
}

TEST(FingerGeometry, ASegmentOfATenthOfAMillimetreOrLessLeavesItInvalid) {
  PostFilterState s = post_filter_new(false, false);
  update_finger_geometry(s, Vec3d(0, 0, 0), Vec3d(0, 0, -0.04), Vec3d(0, 0, -0.0401), Vec3d(0, 0, -0.06));
  EXPECT_FALSE(s.geometry_valid);
  update_finger_geometry(s, Vec3d(0, 0, 0), Vec3d(0, 0, -0.04), Vec3d(0, 0, -0.05), Vec3d(0, 0, -0.06));
  EXPECT_TRUE(s.geometry_valid);
  EXPECT_NEAR(s.lengths[1], 0.01, 1e-12);
}

TEST(WrapAngle, IntoMinusPiToPi) {
  EXPECT_NEAR(wrap_angle(3 * std::numbers::pi / 2), -std::numbers::pi / 2, 1e-12);
  EXPECT_NEAR(wrap_angle(-3 * std::numbers::pi / 2), std::numbers::pi / 2, 1e-12);
  EXPECT_DOUBLE_EQ(wrap_angle(std::numbers::pi), -std::numbers::pi);
  EXPECT_DOUBLE_EQ(wrap_angle(0.3), 0.3);
}

TEST(PostFilterFinger, AHoldFollowsTheFilterAndTheBlendBackStartsAtTheHeldOutput) {
  PostFilterState s = straight_finger(false, false);
  const Angles5 q1{0.2, 0, 0, 0, 0}, q2{0.3, 0, 0, 0, 0};
  EXPECT_EQ(post_filter_finger(s, Angles5{0.5, 0.1, 0, 0, 0}, q1, true, true, 1.0)[0], 0.5);
  // EMF lost: the output moves with the filter from where it was.
  EXPECT_NEAR(post_filter_finger(s, Angles5{0.9, 0.1, 0, 0, 0}, q2, true, false, 1.0)[0], 0.6, 1e-12);
  EXPECT_TRUE(s.hold);
  // EMF back: progress 0 gives the held output, then toward the IK angles, which it equals from progress 1 on.
  const Angles5 e{0.1, 0.1, 0, 0, 0};
  EXPECT_NEAR(post_filter_finger(s, e, q2, true, true, 0.0)[0], 0.6, 1e-12);
  EXPECT_NEAR(post_filter_finger(s, e, q2, true, true, 0.5)[0], 0.35, 1e-12);
  EXPECT_EQ(post_filter_finger(s, e, q2, true, true, 1.0), e);
  EXPECT_FALSE(s.blend_back);
  EXPECT_EQ(post_filter_finger(s, e, q2, true, true, 0.0), e) << "the blend-back is over";
}

TEST(PostFilterFinger, ABlendBackWhileTheFilterIsNotBlendingEndsAtOnce) {
  PostFilterState s = straight_finger(false, false);
  post_filter_finger(s, Angles5{0.5, 0, 0, 0, 0}, Angles5{}, true, true, 1.0);
  post_filter_finger(s, Angles5{0.5, 0, 0, 0, 0}, Angles5{0.4, 0, 0, 0, 0}, true, false, 1.0);
  EXPECT_EQ(post_filter_finger(s, Angles5{0.1, 0, 0, 0, 0}, Angles5{}, true, true, 1.0), (Angles5{0.1, 0, 0, 0, 0}));
  // Without the EMF ever used the output is the IK's, usable or not.
  PostFilterState never = straight_finger(false, false);
  EXPECT_EQ(post_filter_finger(never, Angles5{0.7, 0, 0, 0, 0}, Angles5{0.1, 0, 0, 0, 0}, false, false, 1.0),
            (Angles5{0.7, 0, 0, 0, 0}));
  EXPECT_FALSE(never.hold);
}

struct ThumbSide {
  bool mirror;
  Angles5 e;
  double flex;  // the KF flexion change during the hold, in the side's closing direction
};

class PostFilterThumb : public ::testing::TestWithParam<ThumbSide> {};

TEST_P(PostFilterThumb, AHoldReachesTheTargetTipWithinTheSidesLimits) {
  const ThumbSide side = GetParam();
  PostFilterState s = straight_finger(true, side.mirror);
  const Angles5 q0{0.1, 0.2, 0.3, 0.15, 0};
  const Vec3d tau0(0.01, 0.02, -0.09);
  ASSERT_EQ(post_filter_thumb(s, side.e, q0, true, true, 1.0, tau0), side.e);
  // The hold starts where the output was: its first frame keeps it.
  const Angles5 first = post_filter_thumb(s, side.e, q0, true, false, 1.0, tau0);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(first[i], side.e[i], 1e-12);
  EXPECT_TRUE(s.hold);

  // The KF flexes the thumb and moves its tip: joints 3 and 4 follow the flexion, joints 0 to 2 take the tip
  // where the KF's moved, from where the hold started.
  Angles5 q1 = q0;
  q1[2] += side.flex;
  Angles5 moved = side.e;
  moved[0] += 0.04;
  moved[1] -= 0.03;
  moved[2] += 0.02;
  moved[3] += side.flex;
  moved[4] += 0.5 * side.flex;
  const Vec3d shift = finger_fk(s, moved).positions[3] - finger_fk(s, side.e).positions[3];
  const Angles5 o = post_filter_thumb(s, side.e, q1, true, false, 1.0, tau0 + shift);
  EXPECT_LT((finger_fk(s, o).positions[3] - finger_fk(s, moved).positions[3]).norm(), 1e-4);
  EXPECT_NEAR(o[3], moved[3], 1e-12);
  EXPECT_NEAR(o[4], moved[4], 1e-12);

  // A flexion far past the side's range stops joint 3 at its limit (joint 4 takes half of what joint 3 moved), and
  // joint 1 never leaves its range.
  Angles5 q2 = q0;
  q2[2] += 40 * side.flex;
  const Angles5 far = post_filter_thumb(s, side.e, q2, true, false, 1.0, tau0 + Vec3d(0.08, 0.08, 0.08));
  EXPECT_NEAR(far[4], side.e[4] + 0.5 * (far[3] - side.e[3]), 1e-12);
  if (side.mirror) {
    EXPECT_DOUBLE_EQ(far[3], 100 * kDeg);
    EXPECT_GE(far[1], std::min(side.e[1], -60 * kDeg));
    EXPECT_LE(far[1], 90 * kDeg);
  } else {
    EXPECT_DOUBLE_EQ(far[3], -100 * kDeg);
    EXPECT_GE(far[1], -90 * kDeg);
    EXPECT_LE(far[1], std::max(side.e[1], 60 * kDeg));
  }
}

INSTANTIATE_TEST_SUITE_P(BothSides, PostFilterThumb,
                         ::testing::Values(ThumbSide{false, {0.2, -0.3, 0.1, -0.2, -0.1}, -0.05},
                                           ThumbSide{true, {-0.2, 0.3, 0.1, 0.2, 0.1}, 0.05}));

TEST(PostFilterThumbNoTip, WithoutAKfTipTheOutputIsTheIks) {
  PostFilterState s = straight_finger(true, false);
  const Angles5 e{0.2, -0.3, 0.1, -0.2, -0.1};
  post_filter_thumb(s, e, Angles5{}, true, true, 1.0, Vec3d(0, 0, -0.1));
  EXPECT_EQ(post_filter_thumb(s, e, Angles5{0.3, 0, 0, 0, 0}, true, false, 1.0, std::nullopt), e);
  EXPECT_FALSE(s.hold);
}

TEST(CofactorInverse, RefusesAnExactlySingularMatrixOnly) {
  const Mat3d singular = (Mat3d() << 1, 2, 3, 2, 4, 6, 0, 0, 1).finished();
  EXPECT_FALSE(cofactor_inverse(singular));
  // Nearly singular, but not exactly: inverted.
  const Mat3d tiny = (Mat3d() << 1e-200, 0, 0, 0, 1, 0, 0, 0, 1).finished();
  auto inv = cofactor_inverse(tiny);
  ASSERT_TRUE(inv);
  EXPECT_DOUBLE_EQ((*inv)(0, 0), 1e200);
  const Mat3d m = (Mat3d() << 2, 1, 0, 1, 3, 1, 0, 1, 4).finished();
  EXPECT_TRUE((m * *cofactor_inverse(m)).isIdentity(1e-14));
}

// ---- a fused frame ----

struct Frame {
  EmfPoseArray poses;
  algorithms::HandSolveResult solved;
};

// Five straight fingers hanging down from the wrist; `flat` puts all four frames of one finger on one point.
Frame straight_hand(std::uint32_t seq, float confidence, std::optional<std::size_t> flat = std::nullopt) {
  Frame f;
  f.poses.header = {.seq = seq, .timestamp_us = 10'000ull * seq, .frame_id = "l_hand_emf_tx"};
  f.solved.angles.header = f.poses.header;
  f.solved.joint_frames.push_back({"wrist", {}});
  for (std::size_t k = 0; k < 5; ++k) {
    core::schemas::EmfPose p;
    p.confidence = confidence;
    f.poses.poses.push_back(p);
    f.solved.angles.fingers.push_back({{0.1, 0.05, 0.2, 0.1, 0}, confidence});
    for (std::size_t i = 0; i < 4; ++i) {
      core::schemas::Pose pose;
      const float down = (flat == k) ? 0.0f : 0.03f * static_cast<float>(i);
      pose.position = {0.02f * static_cast<float>(k), 0.05f, -down};
      f.solved.joint_frames.push_back({"f" + std::to_string(k) + "_" + std::to_string(i), pose});
    }
    f.solved.tip_poses.push_back(f.solved.joint_frames.back().pose);
  }
  return f;
}

class Fusion : public GloveHandlers {
 protected:
  void TearDown() override {
    while (synthesized_consumers_active(serial_)) unregister_synthesized_consumer(serial_);
    synthesized_records_remove(serial_);
    kf_states_reset(serial_);
  }
};

TEST_F(Fusion, AFingerWithoutGeometryKeepsItsIkPosesAndStateZero) {
  HandFusion fusion(serial_, false, store());
  register_synthesized_consumer(serial_);
  const Frame f = straight_hand(1, 0.95f, 3);
  fusion.on_frame(f.poses, f.solved, f.solved.angles);
  auto fused = synthesized_fused_angles_store().get(serial_);
  auto skeleton = synthesized_skeleton_store().get(serial_);
  auto tips = synthesized_tip_poses_store().get(serial_);
  ASSERT_TRUE(fused && skeleton && tips);
  EXPECT_EQ(fused->header, f.solved.angles.header);
  EXPECT_EQ(skeleton->header.frame_id, "l_wrist");
  EXPECT_EQ(tips->header.seq, 1u);
  ASSERT_EQ(fused->fingers.size(), 5u);
  EXPECT_EQ(fused->fingers[3].state, 0);
  EXPECT_EQ(fused->fingers[3].angles, f.solved.angles.fingers[3].angles);
  for (std::size_t k : {0u, 1u, 2u, 4u}) EXPECT_EQ(fused->fingers[k].state, 2) << "EMF not yet usable, never used";
  for (std::size_t n = 13; n <= 16; ++n) EXPECT_EQ(skeleton->joints[n].pose, f.solved.joint_frames[n].pose) << n;
  EXPECT_EQ(tips->poses[3].pose, f.solved.tip_poses[3]);
  ASSERT_EQ(skeleton->joints.size(), 21u);
  EXPECT_FLOAT_EQ(skeleton->joints[0].confidence, 1.0f);
  EXPECT_FLOAT_EQ(skeleton->joints[6].confidence, 0.95f);
  // The fused fingers' joints come from their forward kinematics: here the IK's straight chain, turned by the IK
  // angles about the finger's base.
  PostFilterState index = post_filter_new(false, false);
  update_finger_geometry(index, Vec3d(0.02, 0.05, 0), Vec3d(0.02, 0.05, -0.03), Vec3d(0.02, 0.05, -0.06),
                         Vec3d(0.02, 0.05, -0.09));
  const Vec3d want = finger_fk(index, f.solved.angles.fingers[1].angles).positions[3];
  const auto& p = tips->poses[1].pose.position;
  EXPECT_LT((Vec3d(p[0], p[1], p[2]) - want).norm(), 1e-6);
  EXPECT_EQ(skeleton->joints[1].pose.orientation, (core::schemas::Quaternion_for_float{0, 0, 0, 1}))
      << "the thumb's base frame takes no rotation";
  EXPECT_NE(skeleton->joints[5].pose.orientation, (core::schemas::Quaternion_for_float{0, 0, 0, 1}));
}

TEST_F(Fusion, TheFirstFrameWithoutAConsumerResetsTheFiltersAndRemovesTheRecords) {
  HandFusion fusion(serial_, true, store());
  register_synthesized_consumer(serial_);
  const Frame f = straight_hand(1, 0.95f);
  fusion.on_frame(f.poses, f.solved, f.solved.angles);
  ASSERT_TRUE(fusion.bound());
  auto index = kf_state_for(*store(), true, "index");
  {
    std::lock_guard lock(index->mu);
    EXPECT_TRUE(index->kf.mirror);
    EXPECT_EQ(index->kf.s0, 1.0);
    EXPECT_EQ(index->kf.s1, -1.0);
    algorithms::online_kf_update(index->kf, {0, 0, 9.8}, {0, 0, 0});
    ASSERT_EQ(index->kf.update_count, 1u);
  }
  unregister_synthesized_consumer(serial_);
  const Frame g = straight_hand(2, 0.95f);
  fusion.on_frame(g.poses, g.solved, g.solved.angles);
  EXPECT_FALSE(fusion.bound());
  EXPECT_FALSE(synthesized_fused_angles_store().get(serial_));
  EXPECT_FALSE(synthesized_skeleton_store().get(serial_));
  EXPECT_FALSE(synthesized_tip_poses_store().get(serial_));
  std::lock_guard lock(index->mu);
  EXPECT_EQ(index->kf.update_count, 0u) << "reset";
  EXPECT_TRUE(index->kf.mirror) << "a reset keeps the owner's settings";
}

TEST_F(Fusion, GoodEmfBecomesStateZeroAfterTheRecovery) {
  HandFusion fusion(serial_, false, store());
  register_synthesized_consumer(serial_);
  std::uint32_t seq = 1;
  for (; seq <= 60 && !fusion.gate(2).usable; ++seq) {
    const Frame f = straight_hand(seq, 0.95f);
    fusion.on_frame(f.poses, f.solved, f.solved.angles);
  }
  EXPECT_EQ(seq, 42u) << "0.4 s of 10 ms frames, after the first frame's 1/120 s";
  auto fused = synthesized_fused_angles_store().get(serial_);
  ASSERT_TRUE(fused);
  for (const auto& finger : fused->fingers) EXPECT_EQ(finger.state, 0);
  // The EMF drops: the fingers hold on their filters.
  const Frame bad = straight_hand(seq, 0.5f);
  fusion.on_frame(bad.poses, bad.solved, bad.solved.angles);
  fused = synthesized_fused_angles_store().get(serial_);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(fused->fingers[k].state, 1) << k;
}

// The gate first opens while the finger moves too fast for the planted alignment: the filter's first EMF anchor takes
// its alignment from that frame, so that the anchor and every hold after it measure the finger against the palm.
TEST_F(Fusion, AGateThatFirstOpensOnAMovingFingerAlignsTheFilterThen) {
  HandFusion fusion(serial_, false, store());
  register_synthesized_consumer(serial_);
  const auto index = kf_state_for(*store(), false, "index");
  {
    std::lock_guard lock(index->mu);
    index->imu.take(index->kf, {.palm = true, .accel = {0, 0, 9.81}});
    index->imu.take(index->kf, {.accel = {0, 0, 9.81}, .gyro = {3, 0, 0}});
  }
  const auto planted = [&] {
    std::lock_guard lock(index->mu);
    return index->kf.planted_initialized;
  };
  std::uint32_t seq = 1;
  for (; seq <= 60 && !fusion.gate(1).usable; ++seq) {
    EXPECT_FALSE(planted()) << seq;
    const Frame f = straight_hand(seq, 0.95f);
    fusion.on_frame(f.poses, f.solved, f.solved.angles);
  }
  ASSERT_TRUE(fusion.gate(1).usable);
  std::lock_guard lock(index->mu);
  EXPECT_TRUE(index->kf.emf_used);
  EXPECT_TRUE(index->kf.planted_initialized);
  EXPECT_EQ(index->kf.planted_count, 1.0);
}

// ---- the IMU paired with the EMF frames ----

ImuSample imu_at(std::uint64_t us, bool palm = false) {
  return {.us = us, .palm = palm, .accel = {0, 0, 9.81}, .gyro = {0.1, 0, 0}};
}

TEST(ImuPairingTest, WaitsForTheFramesTimeAndNeverLongerThanItsWait) {
  algorithms::OnlineFingerKf kf = algorithms::online_kf_new(0.002);
  ImuPairing imu;
  imu.take(kf, imu_at(1'000));
  EXPECT_EQ(kf.update_count, 1u) << "not pairing: stepped at once";
  imu.set_paired(kf, true);
  // A palm sample between two of the finger's, and one that came late: stepped in device time order.
  for (std::uint64_t us : {4'000, 8'000}) imu.take(kf, imu_at(us));
  imu.take(kf, imu_at(6'000, true));
  imu.take(kf, imu_at(3'000));
  EXPECT_EQ(kf.update_count, 1u);
  EXPECT_EQ(imu.queued(), 4u);
  imu.step_until(kf, 6'000);
  EXPECT_EQ(kf.update_count, 3u) << "3 and 4 ms, and the palm's";
  EXPECT_TRUE(kf.palm_initialized);
  EXPECT_EQ(imu.stepped_us(), 6'000u);
  EXPECT_EQ(imu.queued(), 1u);
  imu.take(kf, imu_at(5'000));
  EXPECT_EQ(kf.update_count, 4u) << "older than what was stepped: at once";
  // The EMF is late: what the newest leaves more than the wait behind goes in without it, on the filter's own
  // IMU measurement.
  kf.emf_valid = true;
  imu.take(kf, imu_at(8'000 + kImuWaitUs));
  EXPECT_EQ(kf.update_count, 5u);
  EXPECT_FALSE(kf.emf_valid);
  EXPECT_EQ(imu.queued(), 1u);
  EXPECT_EQ(imu.newest_us(), 8'000 + kImuWaitUs);
  imu.set_paired(kf, false);
  EXPECT_EQ(kf.update_count, 6u) << "unpairing steps what waits";
  EXPECT_EQ(imu.queued(), 0u);
}

// An EMF correction stands in for the IMU measurement up to the next frame only: a sample more than the tolerance
// after the frame that corrected the filter (the frames between lost or dropped) is measured.
TEST(ImuPairingTest, ACorrectionCoversTheSamplesWithinTheToleranceOfItsFrame) {
  algorithms::OnlineFingerKf kf = algorithms::online_kf_new(0.002);
  ImuPairing imu;
  imu.set_paired(kf, true);
  imu.corrected_at(10'000);
  kf.emf_valid = true;
  for (std::uint64_t us : {std::uint64_t{20'000}, 10'000 + kPairingToleranceUs, 12'000 + kPairingToleranceUs}) {
    imu.take(kf, imu_at(us));
  }
  imu.step_until(kf, 10'000 + kPairingToleranceUs);
  EXPECT_TRUE(kf.emf_valid);
  imu.step_until(kf, 12'000 + kPairingToleranceUs);
  EXPECT_FALSE(kf.emf_valid);
}

// A sample marked unmeasured integrates into the attitudes and the prediction only: its step leaves out the unscented
// update, whose correction a later sample then makes.
TEST(ImuPairingTest, AnUnmeasuredSampleStepsWithoutTheUnscentedUpdate) {
  const auto after = [](bool measure) {
    algorithms::OnlineFingerKf kf = algorithms::online_kf_new(0.002);
    ImuPairing imu;
    for (std::uint64_t us : {2'000, 4'000}) imu.take(kf, imu_at(us));
    ImuSample s = imu_at(6'000);
    s.measure = measure;
    imu.take(kf, s);
    EXPECT_TRUE(kf.imu_measure) << "the flag holds for that step alone";
    return kf;
  };
  const auto measured = after(true), unmeasured = after(false);
  EXPECT_EQ(measured.update_count, unmeasured.update_count);
  EXPECT_EQ(measured.finger.q, unmeasured.finger.q) << "the attitude takes every sample";
  EXPECT_LT(measured.p.trace(), unmeasured.p.trace()) << "only the update shrinks the covariance";
}

// A frame meets the filters with their IMU stepped to its device time; one the IMU is more than the tolerance from
// is dropped and counted, unless the IMU has stopped for longer than a stall.
TEST_F(Fusion, EachFrameMeetsTheFiltersIMUOfItsTime) {
  HandFusion fusion(serial_, false, store());
  register_synthesized_consumer(serial_);
  const Frame first = straight_hand(1, 0.95f);  // 10 ms
  fusion.on_frame(first.poses, first.solved, first.solved.angles);
  ASSERT_TRUE(fusion.bound());
  std::vector<SharedFingerKfPtr> filters;
  for (std::string_view finger : kKfFingers) filters.push_back(kf_state_for(*store(), false, finger));
  const auto feed = [&](std::uint64_t from_us, std::uint64_t to_us) {
    for (std::uint64_t us = from_us; us <= to_us; us += 2'000) {
      for (const auto& f : filters) {
        std::lock_guard lock(f->mu);
        f->imu.take(f->kf, imu_at(us));
      }
    }
  };
  const auto steps = [&] {
    std::lock_guard lock(filters[1]->mu);
    return filters[1]->kf.update_count;
  };
  const auto fused_seq = [&] {
    const auto r = synthesized_fused_angles_store().get(serial_);
    return r ? r->header.seq : 0u;
  };

  feed(12'000, 40'000);  // 15 samples, waiting
  EXPECT_EQ(steps(), 0u);
  const Frame second = straight_hand(2, 0.95f);  // 20 ms
  fusion.on_frame(second.poses, second.solved, second.solved.angles);
  EXPECT_EQ(steps(), 5u) << "12 to 20 ms";
  EXPECT_EQ(fused_seq(), 2u);

  // The IMU has run on the wait past 90 ms, and what waited up to 90 ms went in without the EMF: a frame of 30 ms is
  // too old for the filters, one of 90 ms is not.
  const std::uint64_t newest_us = 90'000 + kImuWaitUs;
  feed(42'000, newest_us);
  const Frame stale = straight_hand(3, 0.95f);
  {
    std::lock_guard lock(filters[1]->mu);
    filters[1]->kf.emf_valid = true;  // as a gate that was open leaves it
  }
  fusion.on_frame(stale.poses, stale.solved, stale.solved.angles);
  EXPECT_EQ(fusion.unpaired_frames(), 1u);
  EXPECT_EQ(fused_seq(), 2u) << "dropped";
  {
    std::lock_guard lock(filters[1]->mu);
    EXPECT_FALSE(filters[1]->kf.emf_valid) << "no EMF correction comes for the dropped frame: the IMU measures";
  }
  const Frame current = straight_hand(9, 0.95f);
  fusion.on_frame(current.poses, current.solved, current.solved.angles);
  EXPECT_EQ(fused_seq(), 9u);

  // The IMU late by more than the tolerance but less than a stall: dropped; stopped for longer: fused without it.
  const auto seq_at = [](std::uint64_t us) { return static_cast<std::uint32_t>(us / 10'000); };
  const Frame early = straight_hand(seq_at(newest_us + 100'000), 0.95f);
  fusion.on_frame(early.poses, early.solved, early.solved.angles);
  EXPECT_EQ(fusion.unpaired_frames(), 2u);
  EXPECT_EQ(fused_seq(), 9u);
  const Frame stalled = straight_hand(seq_at(newest_us + 210'000), 0.95f);
  fusion.on_frame(stalled.poses, stalled.solved, stalled.solved.angles);
  EXPECT_EQ(fusion.unpaired_frames(), 2u);
  EXPECT_EQ(fused_seq(), seq_at(newest_us + 210'000));
}

// A frame the solver passed over still aligns the filters to its EMF orientation, at its own time, and leaves them
// on their own IMU measurement until the next fused frame.
TEST_F(Fusion, APassedOverFrameStillReachesTheFilters) {
  HandFusion fusion(serial_, false, store());
  register_synthesized_consumer(serial_);
  std::uint32_t seq = 1;
  for (; seq <= 60 && !fusion.gate(1).usable; ++seq) {
    const Frame f = straight_hand(seq, 0.95f);
    fusion.on_frame(f.poses, f.solved, f.solved.angles);
  }
  const auto index = kf_state_for(*store(), false, "index");
  {
    std::lock_guard lock(index->mu);
    ASSERT_TRUE(index->kf.emf_valid);
    for (bool palm : {true, false}) index->imu.take(index->kf, {.us = 10'000ull * seq, .palm = palm, .accel = {0, 0, 9.81}});
    index->imu.take(index->kf, imu_at(10'000ull * seq + 20'000));
  }
  Frame skipped = straight_hand(seq, 0.95f);
  skipped.poses.poses[1].pose.orientation = {0, 0, 0, 1};
  fusion.on_skipped(skipped.poses);
  std::lock_guard lock(index->mu);
  EXPECT_FALSE(index->kf.emf_valid);
  EXPECT_EQ(index->kf.planted_count, 1.0);
  EXPECT_EQ(index->imu.stepped_us(), 10'000ull * seq) << "stepped to the frame's time, not past it";
  EXPECT_EQ(index->imu.queued(), 1u);
}

// The fusion time is averaged over every device of the process and reported every 600 fused frames, whatever
// frames other tests fused before: so 600 frames in a row give exactly one record, the average in milliseconds with
// two decimals.
TEST_F(Fusion, EverySixHundredFusedFramesGiveOneHealthRecord) {
  HandFusion fusion(serial_, true, store());
  register_synthesized_consumer(serial_);
  rt::log::Capture cap;
  for (std::uint32_t seq = 1; seq <= 600; ++seq) {
    const Frame f = straight_hand(seq, 0.95f);
    fusion.on_frame(f.poses, f.solved, f.solved.angles);
  }
  std::vector<std::string> health;
  for (const auto& r : cap.records()) {
    if (r.target == "zarn_sdk::devices::zarn_glove::handlers::hand_joint_angles" && r.level == rt::log::Level::Debug) {
      health.push_back(r.message);
    }
  }
  ASSERT_EQ(health.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      health[0], std::regex("hand_joint_angles fusion health \\(5 fingers\\): ema=[0-9]+\\.[0-9]{2}ms/frame "
                            "\\(EMF ~130Hz => budget 7\\.7\\)")))
      << health[0];
  // Frames that are not fused (no consumer) are not counted.
  unregister_synthesized_consumer(serial_);
  cap.clear();
  for (std::uint32_t seq = 601; seq <= 1300; ++seq) {
    const Frame f = straight_hand(seq, 0.95f);
    fusion.on_frame(f.poses, f.solved, f.solved.angles);
  }
  EXPECT_EQ(cap.count(rt::log::Level::Debug, "zarn_sdk::devices::zarn_glove::handlers::hand_joint_angles",
                      "fusion health"),
            0u);
}

// ---- through the hand_joint_angles task ----

EmfPoseArray fusion_emf_frame(std::uint32_t seq) {
  EmfPoseArray out;
  out.header = {.seq = seq, .timestamp_us = 8000ull * seq, .frame_id = "l_hand_emf_tx"};
  for (std::size_t f = 0; f < 5; ++f) {
    core::schemas::EmfPose p;
    p.pose.position = {0.02f * static_cast<float>(f), 0.08f, 0.03f};
    p.confidence = 0.9f;
    out.poses.push_back(p);
  }
  return out;
}

TEST_F(Fusion, TheNewestTaskEndingClearsTheRecordsAndFiltersAndAnOlderOneDoesNot) {
  auto rt = runtime();
  auto s = store();
  register_synthesized_consumer(serial_);
  auto [old_tx, old_rx] = rt::broadcast::channel<HubMessage>(8);
  auto old_out = make_hand_joint_angles_factory()(std::move(old_rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(old_out);
  ASSERT_TRUE(old_tx.send(message_of(fusion_emf_frame(1))));
  (void)next_of<HandJointAngles>(*old_out);
  ASSERT_TRUE(synthesized_fused_angles_store().get(serial_)) << "fused while a consumer runs";

  auto [new_tx, new_rx] = rt::broadcast::channel<HubMessage>(8);
  auto new_out = make_hand_joint_angles_factory()(std::move(new_rx), s, side_inputs("left"), rt);
  ASSERT_TRUE(new_out);
  ASSERT_TRUE(new_tx.send(message_of(fusion_emf_frame(2))));
  (void)next_of<HandJointAngles>(*new_out);
  auto record = synthesized_fused_angles_store().get(serial_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->header.seq, 2u);
  const auto filter = kf_state_for(*s, false, "index");

  { auto gone = std::move(old_tx); }  // the old task ends late
  EXPECT_FALSE(old_out->blocking_recv()) << "the old task has ended";
  EXPECT_EQ(synthesized_fused_angles_store().get(serial_), record);
  EXPECT_EQ(kf_state_for(*s, false, "index"), filter);

  { auto gone = std::move(new_tx); }
  EXPECT_TRUE(wait_for([&] { return synthesized_fused_angles_store().get(serial_) == nullptr; }));
  EXPECT_FALSE(synthesized_skeleton_store().get(serial_));
  EXPECT_NE(kf_state_for(*s, false, "index"), filter);
}

}  // namespace
}  // namespace joint_angle_fusion_test
}  // namespace zarn::sdk::glove
