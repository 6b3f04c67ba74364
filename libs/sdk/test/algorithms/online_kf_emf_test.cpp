// The online finger filter's EMF fusion: corrections, the learned coupling, the blend after an outage, the planted
// alignment, the learned heading and the thumb's inverse kinematics.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "algorithms/kf_synth.hpp"
#include "algorithms/online_kf.hpp"

namespace zarn::sdk::algorithms {
namespace online_kf_emf_test {  // its own names in the unity unit it shares
namespace {

using test::KfSynth;
using test::kDeg;
using test::kLevel;

OnlineFingerKf unit_scaled() {
  OnlineFingerKf kf = online_kf_new(0.002);
  kf.s0 = kf.s1 = kf.s2 = kf.s3 = 1;
  return kf;
}

TEST(OnlineKfEmf, CorrectionSplitsTheTotalFlexionByTheCoupling) {
  for (const double s : {1.0, -1.0}) {
    SCOPED_TRACE(s);
    OnlineFingerKf kf = online_kf_new(0.002);
    kf.s0 = kf.s1 = kf.s2 = kf.s3 = s;
    // The EMF split (θm, θp) does not matter to the correction; only Φ and the current ψ do.
    online_kf_emf_update(kf, 0.1, 0.65, 0.0, 0.65);
    EXPECT_NEAR(kf.x[1], 0.2, 1e-3);
    EXPECT_NEAR(kf.x[2], 0.3, 1e-3);
    // The abduction's prior variance (1e-4) against σ² = 2.5e-5: the gain is 0.8.
    EXPECT_NEAR(kf.x[0], 0.08, 1e-9);
    EXPECT_TRUE(kf.emf_used);
    // The anchor makes the IMU measurement reproduce (θa, Φ) now.
    const KfMat3 m = kf.c_anchor * online_kf_relative_rotation(kf) * kf.r_dh_imu.transpose();
    EXPECT_NEAR(std::atan2(m(0, 2), -m(1, 2)), 0.1, 1e-9);
    EXPECT_NEAR(std::atan2(m(2, 0), m(2, 1)), 0.65, 1e-9);
  }
  // The owner's convention: MCP, abduction, PIP, DIP, each divided by its scale factor.
  OnlineFingerKf kf = online_kf_new(0.002);
  online_kf_emf_update_finger(kf, -0.2, 0.1, -0.3, -0.15);
  EXPECT_NEAR(kf.x[0], -0.08, 1e-9);
  EXPECT_NEAR(kf.x[1] + 1.5 * kf.x[2], 0.65, 2e-3);
  online_kf_emf_update_finger(kf, NAN, 0, 0, 0);
  EXPECT_EQ(kf.emf_calls, 0u);  // no palm: the heading is never learned, and the NaN changed nothing either
}

TEST(OnlineKfEmf, AngleCorrectionSkipsASingularInnovation) {
  OnlineFingerKf kf = unit_scaled();
  const double sigma = 0.01;
  kf.p(0, 0) = -sigma * sigma;  // S = P + σ²·I has a zero on its diagonal: det is exactly 0
  const KfVec9 x = kf.x;
  const KfMat9 p = kf.p;
  online_kf_emf_angle_correction(kf, 0.5, 0.5, 0.5, sigma);
  EXPECT_EQ(kf.x, x);
  EXPECT_EQ(kf.p, p);
  kf.p(0, 0) = 1e-4;
  online_kf_emf_angle_correction(kf, 0.5, 0.5, 0.5, sigma);
  EXPECT_NE(kf.x, x);
}

TEST(OnlineKfEmf, CouplingTarget) {
  const double def = OnlineKfConfig{}.coupling_default;
  struct Case {
    std::string name;
    double tm, tp;
    double want;
    bool valid;
  };
  const Case cases[] = {
      {"too small to tell", 0.12, 0.12, def, false},
      {"in range", 0.3, 0.2, std::atan2(0.2, 0.3), true},
      {"beyond +90 folds by pi", -0.5, 0.05, std::atan2(0.05, -0.5) - std::numbers::pi, true},
      {"beyond -90 folds by pi, then clamps to 80", -0.05, -0.5, OnlineKfConfig{}.coupling_max, true},
      {"folded below -20 clamps", -0.5, 0.5, OnlineKfConfig{}.coupling_min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFingerKf kf = unit_scaled();
    online_kf_emf_update(kf, 0, c.tm, c.tp, c.tm + 1.5 * c.tp);
    EXPECT_NEAR(kf.psi_emf, c.want, 1e-12);
    EXPECT_EQ(kf.psi_emf_valid, c.valid);
  }
}

TEST(OnlineKfEmf, BlendStartsFromTheStateAndFadesToTheEmf) {
  OnlineFingerKf kf = unit_scaled();
  kf.x[0] = 0.1, kf.x[1] = 0.3, kf.x[2] = 0.45;  // θp = 1.5·θm: the state satisfies the coupling
  online_kf_begin_blend(kf, 0.01, 0.5);
  online_kf_emf_update(kf, 0.4, 0.5, 0.6, 1.4);
  EXPECT_NEAR(kf.x[0], 0.1, 1e-12);
  EXPECT_NEAR(kf.x[1], 0.3, 1e-12);
  EXPECT_NEAR(kf.x[2], 0.45, 1e-12);
  EXPECT_TRUE(kf.blending);
  EXPECT_NEAR(kf.blend_abd_offset, 0.1 - 0.4, 1e-12);
  EXPECT_NEAR(kf.blend_flex_offset, 0.975 - 1.4, 1e-12);

  // The anchor reproduces the measurement the update used: (θa, Φ) of the IMU model.
  const auto used = [](const OnlineFingerKf& k) {
    const KfMat3 m = k.c_anchor * online_kf_relative_rotation(k) * k.r_dh_imu.transpose();
    return std::pair{std::atan2(m(0, 2), -m(1, 2)), std::atan2(m(2, 0), m(2, 1))};
  };
  EXPECT_NEAR(used(kf).first, 0.1, 1e-9);
  EXPECT_NEAR(used(kf).second, 0.975, 1e-9);

  // Halfway by time: the measurement lies halfway between the captured state and the EMF.
  online_kf_advance_blend(kf, 0.25, 0.5);
  EXPECT_EQ(kf.blend_progress, 0.5);
  EXPECT_EQ(kf.blend_accum, 0.25);
  online_kf_advance_blend(kf, -1, 0.5);
  online_kf_advance_blend(kf, NAN, 0.5);
  EXPECT_EQ(kf.blend_progress, 0.5);
  online_kf_emf_update(kf, 0.4, 0.5, 0.6, 1.4);
  EXPECT_NEAR(used(kf).first, 0.25, 1e-9);
  EXPECT_NEAR(used(kf).second, (0.975 + 1.4) / 2, 1e-9);

  // Done: the next update ends the blend and takes the EMF as it is.
  online_kf_advance_blend(kf, 1, 0.5);
  online_kf_emf_update(kf, 0.4, 0.5, 0.6, 1.4);
  EXPECT_FALSE(kf.blending);
  EXPECT_NEAR(used(kf).first, 0.4, 1e-9);
  EXPECT_NEAR(used(kf).second, 1.4, 1e-9);

  // Progress by rotation: a finger step that turns the relative rotation by 10° of a 20° total gives one half.
  OnlineFingerKf r = unit_scaled();
  online_kf_begin_blend(r, 0.5 * kDeg, 20 * kDeg);
  const double w = 10 * kDeg / 0.002;
  online_kf_update(r, kLevel, {w, 0, 0});
  EXPECT_NEAR(r.blend_progress, 0.5, 5e-3);
  EXPECT_NEAR(r.blend_accum, 10 * kDeg, 1e-3);
  // begin_blend's floors.
  online_kf_begin_blend(r, -1, 0);
  EXPECT_EQ(r.blend_min_step, 0);
  EXPECT_EQ(r.blend_total, 1e-4);
}

// A filter with the planted mountings, its palm level and its finger's attitude started from one sample.
OnlineFingerKf planted(const std::array<double, 3>& finger_accel = kLevel,
                       const std::array<double, 3>& finger_gyro = {0, 0, 0}) {
  OnlineFingerKf kf = unit_scaled();
  kf.has_b_palm_planted = kf.has_r_rx_imu = true;
  kf.b_palm_planted = kf_rot_x(0.2);
  kf.r_rx_imu = kf_rot_y(-0.3);
  online_kf_update_palm(kf, kLevel, {0, 0, 0});
  online_kf_update(kf, finger_accel, finger_gyro);
  return kf;
}

TEST(OnlineKfEmf, PlantedAlignment) {
  const std::array<double, 4> q = {0, 0, std::sin(0.2), std::cos(0.2)};  // 0.4 rad about z
  struct Case {
    std::string name;
    double confidence;
    double palm_gyro;
    bool aligns;
  };
  const Case cases[] = {
      {"confident", 0.85, 0, true},
      {"confidence 0.84", 0.84, 0, false},
      {"confidence NaN", NAN, 0, false},
      {"palm turning fast", 0.9, 1.6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFingerKf kf = planted();
    kf.palm_gyro = KfVec3(c.palm_gyro, 0, 0);
    online_kf_planted_align(kf, q, c.confidence);
    EXPECT_EQ(kf.planted_initialized, c.aligns);
    EXPECT_EQ(kf.planted_count, c.aligns ? 1.0 : 0.0);
    if (c.aligns) {
      const KfMat3 want = kf.b_palm_planted.transpose() * kf_rot_z(0.4) * kf.r_rx_imu;
      EXPECT_LT((kf.planted_x - want).norm(), 1e-9);
      EXPECT_LT((online_kf_relative_rotation(kf) - want).norm(), 1e-9);
    }
  }
  // Later samples move X by 0.5 % of the remaining rotation.
  OnlineFingerKf kf = planted();
  online_kf_planted_align(kf, q, 0.9);
  const KfMat3 first = kf.planted_x;
  online_kf_planted_align(kf, {0, 0, 0, 1}, 0.9);
  const auto moved = kf_axis_angle(kf.planted_x * first.transpose());
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->second, 0.4 * 0.005, 1e-9);
  EXPECT_EQ(kf.planted_count, 2.0);
}

// Before the owner's first EMF anchor: X from that frame even while the finger moves too fast for the planted
// alignment, never over an X already set, never without what X is made of.
TEST(OnlineKfEmf, APlantedInitTakesAMovingHandOnce) {
  const std::array<double, 4> q = {0, 0, std::sin(0.2), std::cos(0.2)};
  const auto moving = [] { return planted(kLevel, {3, 0, 0}); };
  const KfMat3 want = kf_rot_x(0.2).transpose() * kf_rot_z(0.4) * kf_rot_y(-0.3);
  OnlineFingerKf kf = moving();
  online_kf_planted_align(kf, q, 0.95);
  EXPECT_FALSE(kf.planted_initialized) << "the alignment waits for a hand at rest";
  online_kf_planted_init(kf, q);
  ASSERT_TRUE(kf.planted_initialized);
  EXPECT_EQ(kf.planted_count, 1.0);
  EXPECT_LT((online_kf_relative_rotation(kf) - want).norm(), 1e-9);
  online_kf_planted_init(kf, {0, 0, 0, 1});
  EXPECT_LT((online_kf_relative_rotation(kf) - want).norm(), 1e-9) << "set once";
  EXPECT_EQ(kf.planted_count, 1.0);

  OnlineFingerKf unmounted = moving();
  unmounted.has_r_rx_imu = false;
  online_kf_planted_init(unmounted, q);
  EXPECT_FALSE(unmounted.planted_initialized);
  OnlineFingerKf garbled = moving();
  online_kf_planted_init(garbled, {NAN, 0, 0, 1});
  EXPECT_FALSE(garbled.planted_initialized);
}

// An anchor taken on the finger's own attitude, before any X: the first X changes the relative rotation under it,
// and the anchor moves with it, so that the IMU measurement (C·Rrel·r_dhᵀ) reads the same angles as before.
TEST(OnlineKfEmf, TheFirstPlantedAlignmentCarriesTheAnchorOver) {
  const std::array<double, 4> q = {0, 0, std::sin(0.2), std::cos(0.2)};
  for (const bool by_init : {false, true}) {
    SCOPED_TRACE(by_init ? "online_kf_planted_init" : "online_kf_planted_align");
    OnlineFingerKf kf = planted({0, 4.0, 9.0});  // a tilted finger
    online_kf_emf_update(kf, 0.1, 0.3, 0.2, 0.6);
    const KfMat3 rel_before = online_kf_relative_rotation(kf);
    const KfMat3 measured_before = kf.c_anchor * rel_before * kf.r_dh_imu.transpose();
    if (by_init) {
      online_kf_planted_init(kf, q);
    } else {
      online_kf_planted_align(kf, q, 0.95);
    }
    ASSERT_TRUE(kf.planted_initialized);
    ASSERT_GT((online_kf_relative_rotation(kf) - rel_before).norm(), 0.1) << "X changes the relative rotation";
    EXPECT_LT((kf.c_anchor * online_kf_relative_rotation(kf) * kf.r_dh_imu.transpose() - measured_before).norm(), 1e-9);
  }
}

TEST(OnlineKfEmf, ThumbInverseKinematics) {
  constexpr double l0 = 0.045, l1 = 0.032, l2 = 0.025;
  const double tol = 2.4 * std::ldexp(1.0, -40);
  // Beyond reach: straight; nearer than the most bent reach: fully bent.
  EXPECT_NEAR(thumb_ik(KfVec3(0, 0.05, -0.2), l0, l1, l2).third, 0.0, tol);
  EXPECT_NEAR(thumb_ik(KfVec3(0, 0, 0), l0, l1, l2).third, -2.4, tol);
  EXPECT_NEAR(thumb_ik(KfVec3(0.001, 0.002, -0.001), l0, l1, l2).third, -2.4, tol);

  for (const bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirrored" : "plain");
    OnlineFingerKf kf = online_kf_new(0.002);
    kf.mirror = mirror;
    online_kf_set_thumb_geometry(kf, {0.3, -0.2, 0.5}, l0, l1, l2, {0.01, -0.02, 0.03});
    ASSERT_TRUE(kf.has_thumb_geometry);
    for (const KfVec3& local : {KfVec3(0.02, 0.04, -0.07), KfVec3(-0.03, -0.02, -0.06), KfVec3(0.0, 0.05, -0.05)}) {
      KfVec3 base_local = local;
      if (mirror) base_local.y() = -base_local.y();
      const KfVec3 target = kf.thumb.origin + kf.thumb.base * base_local;
      const auto angles = thumb_angles_from_tip(kf, {target.x(), target.y(), target.z()});
      ASSERT_TRUE(angles);
      kf.x[0] = (*angles)[0], kf.x[1] = (*angles)[1], kf.x[2] = (*angles)[2];
      const auto tip = online_kf_thumb_tip(kf);
      ASSERT_TRUE(tip);
      EXPECT_LT((KfVec3((*tip)[0], (*tip)[1], (*tip)[2]) - target).norm(), 1e-9) << local.transpose();
    }
  }
  // No geometry, or a link of 0.1 mm: no tip and no update.
  OnlineFingerKf kf = online_kf_new(0.002);
  online_kf_set_thumb_geometry(kf, {0, 0, 0}, l0, 1e-4, l2, {0, 0, 0});
  EXPECT_FALSE(kf.has_thumb_geometry);
  EXPECT_FALSE(online_kf_thumb_tip(kf));
  online_kf_emf_update_thumb(kf, {0, 0, -0.05});
  EXPECT_FALSE(kf.emf_used);
}

// A synthetic finger whose PIP is not 1.5·MCP: the IMU sees only the total flexion, the EMF gives the split.
TEST(OnlineKfEmf, EmfAtAFifthOfTheRatePullsTheSplitOntoTheTruth) {
  const double psi_true = 0.7;
  const double d = 1.5 * std::sin(psi_true) + std::cos(psi_true);
  KfSynth synth;
  OnlineFingerKf kf = online_kf_new(synth.dt);
  synth.mount(kf);
  kf.s0 = kf.s1 = kf.s2 = kf.s3 = 1;
  double sm = 0, sp = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < 3000; ++k) {
    const double t = static_cast<double>(k) * synth.dt;
    const auto p = synth.palm(k);
    online_kf_update_palm(kf, p.accel, p.gyro);
    const auto f = synth.finger(k);
    kf.emf_valid = true;
    online_kf_update(kf, f.accel, f.gyro);
    const double phi = synth.phi(t + synth.dt);
    const double tm = phi * std::cos(psi_true) / d, tp = phi * std::sin(psi_true) / d;
    if (k % 5 == 0) online_kf_emf_update(kf, synth.theta_a(t + synth.dt), tm, tp, phi);
    if (t < 4.0) continue;
    sm += std::pow(kf.x[1] - tm, 2);
    sp += std::pow(kf.x[2] - tp, 2);
    ++n;
  }
  EXPECT_LT(std::sqrt(sm / static_cast<double>(n)) / kDeg, 1.0);
  EXPECT_LT(std::sqrt(sp / static_cast<double>(n)) / kDeg, 1.0);
  EXPECT_NEAR(kf.psi, psi_true, 0.02);
}

TEST(OnlineKfEmf, LearnsTheHeadingBetweenThePalmAndFingerAttitudes) {
  KfSynth synth;
  synth.palm_turn = 2.0;
  OnlineFingerKf kf = online_kf_new(synth.dt);
  kf.r_dh_imu = synth.r_dh_imu;
  kf.mount_from_params = true;
  kf.s0 = kf.s1 = kf.s2 = kf.s3 = 1;
  double t = 0;
  for (std::size_t k = 0; k < 5000; ++k) {
    t = static_cast<double>(k) * synth.dt;
    const auto p = synth.palm(k);
    online_kf_update_palm(kf, p.accel, p.gyro);
    const auto f = synth.finger(k);
    online_kf_update(kf, f.accel, f.gyro);
    if (k % 5 == 0) {
      const double phi = synth.phi(t + synth.dt);
      online_kf_emf_update(kf, synth.theta_a(t + synth.dt), synth.theta_m(t + synth.dt), synth.theta_p(t + synth.dt),
                           phi);
    }
  }
  ASSERT_TRUE(kf.yaw_ready);
  // The heading that takes the finger filter's world onto the palm filter's, from the true orientations.
  t += synth.dt;
  const KfMat3 between = quat_wxyz_to_rotation(kf.palm.q) * synth.palm_imu_in_world(t).transpose() *
                         synth.finger_imu_in_world(t) * quat_wxyz_to_rotation(kf.finger.q).transpose();
  const double want = std::atan2(between(1, 0), between(0, 0));
  EXPECT_LT(std::abs(kf_wrap(kf.yaw_offset - want)), 2 * kDeg) << kf.yaw_offset << " vs " << want;
}

}  // namespace
}  // namespace online_kf_emf_test
}  // namespace zarn::sdk::algorithms
