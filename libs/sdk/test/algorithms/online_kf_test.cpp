// The online finger filter's steps: its start, its projections, its gates and its calibration, then its tracking
// of a synthetic finger on a turning palm.
#include "algorithms/online_kf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "algorithms/kf_synth.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace online_kf_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using test::KfSynth;
using test::kDeg;
using test::kLevel;

constexpr std::array<double, 3> kStill = {0, 0, 0};

// A sample with any NaN or infinity is dropped whole: the counter stays at 0 and the attitude
// stays unstarted, so the next finite sample is still treated as the first.
TEST(OnlineKf, NonFiniteSamplesAndTheFirstSample) {
  const double nan = std::nan("");
  struct Case {
    std::string name;
    std::array<double, 3> accel, gyro;
    std::uint64_t count;
    bool initialized;
  };
  const Case cases[] = {
      {"zero acceleration", {0, 0, 0}, {0, 0, 0}, 1, true},
      {"level", kLevel, {0, 0, 0}, 1, true},
      {"NaN acceleration", {nan, 0, 9.8}, {0, 0, 0}, 0, false},
      {"infinite gyroscope", kLevel, {0, INFINITY, 0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineFingerKf kf = online_kf_new(0.002);
    online_kf_update(kf, c.accel, c.gyro);
    EXPECT_EQ(kf.update_count, c.count);
    EXPECT_EQ(kf.finger_initialized, c.initialized);
    // Zero acceleration starts from the identity attitude; a level sample is the identity as well.
    EXPECT_EQ(kf.finger.q, (KfQuatWxyz{1, 0, 0, 0}));
    // The same filter then takes the sample as its palm's. The palm has its own start flag, so the
    // finger's start above does not set it.
    online_kf_update_palm(kf, c.accel, c.gyro);
    EXPECT_EQ(kf.palm_initialized, c.initialized);
  }
}

TEST(OnlineKf, AttitudeStartsFromGravity) {
  // q takes the measured gravity direction onto world up, half-turns included.
  for (const std::array<double, 3>& a : {std::array<double, 3>{0, 9.8, 0}, {3, -4, 5}, {0, 0, -9.8}, {0, 1e-9, -9.8}}) {
    // Only the direction of the acceleration counts: {3, -4, 5} has length 7.07, not 9.8, and
    // still has to land on (0, 0, 1). The last two inputs point straight down, or 1e-9 off it,
    // where the cross product with up is zero or almost zero and gives no usable rotation axis.
    ImuOrientationFilter f;
    const KfVec3 v(a[0], a[1], a[2]);
    imu_orientation_init(f, v);
    EXPECT_LT((quat_wxyz_to_rotation(f.q) * v.normalized() - KfVec3(0, 0, 1)).norm(), 1e-9) << v.transpose();
  }
}

// One step of a finger at rest with the unscented update skipped, so that only the projections act.
OnlineFingerKf project(OnlineKfConfig config, std::array<double, 9> x) {
  OnlineFingerKf kf = online_kf_with_config(config, 0.002);
  // The state holds three triples: angles at 0 to 2, rates at 3 to 5, accelerations at 6 to 8,
  // each ordered abduction, MCP, PIP. A caller that lists only three values leaves the rates and
  // accelerations at zero.
  for (int i = 0; i < 9; ++i) kf.x[i] = x[static_cast<std::size_t>(i)];
  // This flag is what makes the step skip the unscented update. It has to be set before the call.
  kf.emf_valid = true;
  online_kf_update(kf, kLevel, kStill);
  return kf;
}

// The UKF's gain: Pxz·S⁻¹ whichever way it is found (Cholesky for a positive definite S, else LU), none for a
// singular S.
TEST(OnlineKf, GainOfTheInnovationCovariance) {
  KfMat98 pxz;
  for (int i = 0; i < pxz.size(); ++i) pxz(i) = std::sin(0.7 * i + 0.3);
  KfMat8 a;
  for (int i = 0; i < a.size(); ++i) a(i) = std::cos(1.3 * i + 0.1);
  const KfMat8 spd = a * a.transpose() + 0.1 * KfMat8::Identity();
  KfMat8 indefinite = spd;
  // A negative diagonal entry rules out positive definiteness, so this matrix has to go through
  // LU.
  indefinite(7, 7) = -indefinite(7, 7);
  KfMat8 singular = spd;
  // Copying the row and then the column keeps the matrix symmetric while making rows 6 and 7
  // equal, hence a determinant of zero.
  singular.row(7) = singular.row(6);
  singular.col(7) = singular.col(6);
  for (const KfMat8& s : {spd, indefinite}) {
    const auto k = kf_gain(s, pxz);
    ASSERT_TRUE(k);
    // Multiplying back, K·S = Pxz, checks either route without computing an inverse here.
    EXPECT_LT((*k * s - pxz).cwiseAbs().maxCoeff(), 1e-10);
  }
  EXPECT_FALSE(kf_gain(singular, pxz));
}

TEST(OnlineKf, JointLimits) {
  OnlineKfConfig config;
  // With the coupling on, the step would also pull PIP towards its fixed ratio to MCP and hide
  // what the limits do alone.
  config.coupling = false;
  struct Case {
    std::string name;
    double ta, tm, tp;            // degrees
    double want_a, want_m, want_p;  // degrees
  };
  // The projection keeps the total flexion Φ = θm + 1.5·θp where it can. The last but one case has
  // Φ = 180; PIP stops at 115, which accounts for 172.5, and MCP takes the other 7.5. With MCP at
  // most 100 and PIP at most 115, Φ ends at 272.5, so 300 lands on both upper limits; the lower
  // end is -70 - 15 = -85, so -100 lands on both lower ones.
  const Case cases[] = {
      {"abduction clamped", 100, 10, 20, 95, 10, 20},
      {"negative abduction clamped", -120, 10, 20, -95, 10, 20},
      {"total flexion 300 is beyond reach", 0, 150, 100, 0, 100, 115},
      {"total flexion -100 is beyond reach", 0, -100, 0, 0, -70, -10},
      {"PIP above its limit, split kept feasible", 0, 0, 120, 0, 7.5, 115},
      {"inside the limits", 30, 40, 50, 30, 40, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OnlineFingerKf kf = project(config, {c.ta * kDeg, c.tm * kDeg, c.tp * kDeg});
    EXPECT_NEAR(kf.x[0] / kDeg, c.want_a, 1e-9);
    EXPECT_NEAR(kf.x[1] / kDeg, c.want_m, 1e-9);
    EXPECT_NEAR(kf.x[2] / kDeg, c.want_p, 1e-9);
  }
  // At the upper PIP bound a rate (or acceleration) that would go further keeps its total and loses the part along
  // the bound; at the lower bound one that would go below it likewise.
  for (const int i : {4, 7}) {
    SCOPED_TRACE(i);
    std::array<double, 9> up = {0, 150 * kDeg, 100 * kDeg}, down = {0, -100 * kDeg, 0};
    // Index i is the MCP rate (4) or acceleration (7) and i + 1 is the PIP one. The start (0, 1)
    // has a total of 1.5; the projection leaves (0.4615, 0.6923), which has the same total and
    // nothing left along (1.5, -1), the direction that changes the split but not Φ.
    up[static_cast<std::size_t>(i + 1)] = 1;
    down[static_cast<std::size_t>(i + 1)] = -1;
    const OnlineFingerKf a = project(config, up), b = project(config, down);
    EXPECT_NEAR(a.x[i] + 1.5 * a.x[i + 1], 1.5, 1e-12);
    EXPECT_NEAR(1.5 * a.x[i] - a.x[i + 1], 0.0, 1e-12);
    EXPECT_NEAR(b.x[i] + 1.5 * b.x[i + 1], -1.5, 1e-12);
    EXPECT_NEAR(1.5 * b.x[i] - b.x[i + 1], 0.0, 1e-12);
  }
}

TEST(OnlineKf, CouplingWithoutAnEmfTargetKeepsPipAtOneAndAHalfMcp) {
  KfSynth synth;
  OnlineFingerKf kf = online_kf_new(synth.dt);
  synth.mount(kf);
  for (std::size_t k = 0; k < 600; ++k) {
    const auto p = synth.palm(k);
    online_kf_update_palm(kf, p.accel, p.gyro);
    const auto f = synth.finger(k);
    online_kf_update(kf, f.accel, f.gyro);
    // Exact equality: with no EMF target ψ must not move at all, not even by rounding.
    ASSERT_EQ(kf.psi, kf.config.coupling_default);
    // The ratio holds for the angles, the rates and the accelerations alike. The tolerance grows
    // with the value because the rounding error does.
    for (int i : {1, 4, 7}) ASSERT_NEAR(kf.x[i + 1], 1.5 * kf.x[i], 1e-12 * (1 + std::abs(kf.x[i]))) << k;
  }
}

TEST(OnlineKf, CouplingFollowsAnEmfTargetOnlyWhileTheFingerMoves) {
  const auto run = [](double target, std::array<double, 3> gyro, int steps) {
    OnlineFingerKf kf = online_kf_new(0.002);
    kf.emf_valid = true;
    kf.psi_emf = target;
    kf.psi_emf_valid = true;
    // A nonzero MCP angle gives the later check of θp / θm something to divide by.
    kf.x[1] = 0.4;
    for (int i = 0; i < steps; ++i) online_kf_update(kf, kLevel, gyro);
    return kf;
  };
  const double def = OnlineKfConfig{}.coupling_default;
  // At rest the valid target of 0.3 is ignored, however many steps pass.
  EXPECT_EQ(run(0.3, {0, 0, 0}, 200).psi, def);
  const OnlineFingerKf moving = run(0.3, {0, 0, 1.0}, 200);
  // After 200 steps, or 0.4 s, ψ is on its way but not there: it moves gradually and does not
  // overshoot the target.
  EXPECT_LT(moving.psi, def - 0.1);
  EXPECT_GT(moving.psi, 0.3);
  EXPECT_NEAR(moving.x[2] / moving.x[1], std::tan(moving.psi), 1e-9);
  // A target outside the bounds (set directly) still leaves ψ inside them.
  EXPECT_EQ(run(3.0, {0, 0, 2.0}, 3000).psi, OnlineKfConfig{}.coupling_max);
  // 3000 steps are 6 s, long enough for ψ to reach the bound, where it has to stop exactly.
  EXPECT_EQ(run(-3.0, {0, 0, 2.0}, 3000).psi, OnlineKfConfig{}.coupling_min);
  // Without the EMF-valid flag the target is the default again.
  OnlineFingerKf kf = run(0.3, {0, 0, 1.0}, 200);
  // psi_emf and psi_emf_valid stay set, so it is this flag alone that takes the target away. The
  // finger keeps turning below, since ψ would not move back at rest.
  kf.emf_valid = false;
  for (int i = 0; i < 6000; ++i) online_kf_update(kf, kLevel, {0, 0, 1.0});
  EXPECT_NEAR(kf.psi, def, 1e-4);
}

TEST(OnlineKf, AnImpactIsWeightedAwayForOneStep) {
  OnlineKfConfig config;
  config.accel_sigma = 0.05;
  OnlineFingerKf kf = online_kf_with_config(config, 0.002);
  for (int i = 0; i < 50; ++i) online_kf_update(kf, kLevel, kStill);
  EXPECT_FALSE(kf.accel_rejected);
  // A jolt of 60 along x beside ordinary gravity, after 0.1 s of rest in which the filter settled.
  online_kf_update(kf, {60, 0, 9.80665}, kStill);
  EXPECT_TRUE(kf.accel_rejected);
  EXPECT_GT(kf.accel_nis, 1000);
  online_kf_update(kf, kLevel, kStill);
  EXPECT_FALSE(kf.accel_rejected);
  EXPECT_LT(kf.accel_nis, 1000);
  // The acceleration noise is back at σ² = 0.0025, so the weighting of the impact has not leaked
  // into later steps.
  EXPECT_EQ(kf.r(5, 5), 0.05 * 0.05);
  // A skipped update leaves the flag as it was.
  online_kf_update(kf, {60, 0, 9.80665}, kStill);
  ASSERT_TRUE(kf.accel_rejected);
  kf.emf_valid = true;
  // The flag describes the last unscented update that ran. This step skips it, so a good sample
  // does not clear the flag.
  online_kf_update(kf, kLevel, kStill);
  EXPECT_TRUE(kf.accel_rejected);
}

TEST(OnlineKf, StillCalibration) {
  const std::array<double, 3> gyro = {0.01, -0.02, 0.03};
  struct Case {
    std::string name;
    double accel_norm;
    bool injects;
  };
  // Stillness alone is not enough for an injection: the acceleration's length must also be near
  // gravity. The cases at 0.34 and 0.36 enclose that tolerance from both sides.
  const Case cases[] = {
      {"gravity", 9.80665, true},
      {"just inside", 9.80665 + 0.34, true},
      {"off by 0.36", 9.80665 + 0.36, false},
      {"off by 0.5", 9.80665 - 0.5, false},
  };
  // The text stops before the sample count, so the test does not depend on how many samples the
  // mean took.
  const std::string record = "KF still-calib: b0 injected [0.0100,-0.0200,0.0300] rad/s (n=";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineKfConfig config;
    config.still_calibration = true;
    OnlineFingerKf kf = online_kf_with_config(config, 0.002);
    log::Capture cap;
    int steps = 0;
    // The cap of 2000 steps is 4 s, well past the 1.05 s needed, so a period that never completes
    // fails the assertion below instead of hanging.
    while (!kf.still_done && steps < 2000) {
      online_kf_update(kf, {0, 0, c.accel_norm}, gyro);
      ++steps;
    }
    // The period is marked done even when the length check refuses the injection, so the decision
    // is made once and not retried on each step.
    ASSERT_TRUE(kf.still_done);
    EXPECT_GE(kf.still_time, 1.05);
    if (c.injects) {
      EXPECT_NEAR((kf.finger.bias - KfVec3(gyro[0], gyro[1], gyro[2])).norm(), 0, 1e-12);
    } else {
      EXPECT_GT((kf.finger.bias - KfVec3(gyro[0], gyro[1], gyro[2])).norm(), 1e-3);
    }
    // Once per still period.
    for (int i = 0; i < 1000; ++i) online_kf_update(kf, {0, 0, c.accel_norm}, gyro);
    // The extra 1000 steps are 2 s, enough for a second period to complete if the first had not
    // been latched.
    EXPECT_EQ(cap.count(log::Level::Info, kOnlineKfTarget, record), c.injects ? 1u : 0u);
    // Motion ends the period and clears it.
    online_kf_update(kf, {0, 0, c.accel_norm}, {0, 0, 0.5});
    EXPECT_FALSE(kf.still_done);
    EXPECT_EQ(kf.still_count, 0u);
  }
}

TEST(OnlineKf, ResetKeepsTheMountingsScaleFactorsAndThumb) {
  OnlineKfConfig config;
  config.jerk_noise = 10;
  // A dt unlike the 0.002 used elsewhere shows whether the reset keeps the filter's own value.
  OnlineFingerKf kf = online_kf_with_config(config, 0.004);
  const KfMat3 a = kf_rot_x(0.3), b = kf_rot_y(0.2), c = kf_rot_z(0.1), d = kf_rot_x(-0.4), e = kf_rot_y(0.7);
  kf.r_dh_imu = a, kf.mount_from_params = true;
  kf.b_palm = b, kf.b_palm_emf = c, kf.has_b_palm_emf = true;
  kf.b_palm_planted = d, kf.has_b_palm_planted = true, kf.r_rx_imu = e, kf.has_r_rx_imu = true;
  online_kf_set_thumb_geometry(kf, {0.1, 0.2, 0.3}, 0.04, 0.03, 0.02, {0.01, 0.02, 0.03});
  kf.mirror = true;
  // One factor differs in sign, so a reset that put all four at a common value would be noticed.
  kf.s0 = 1, kf.s1 = -1, kf.s2 = 1, kf.s3 = 1;
  kf.blend_min_step = 0.1, kf.blend_total = 0.2;
  // What goes back to its start.
  for (int i = 0; i < 20; ++i) {
    // Real steps move the state, the covariance and both attitudes off their start; otherwise the
    // comparison with a fresh filter would pass even if the reset did nothing.
    online_kf_update_palm(kf, {0.5, 0, 9.8}, {0.1, 0, 0});
    online_kf_update(kf, {0, 0.5, 9.8}, {0, 0.2, 0});
  }
  kf.c_anchor = a, kf.aligned = true, kf.yaw_offset = 1, kf.yaw_ready = true, kf.psi = 0.1, kf.emf_used = true;
  kf.planted_initialized = true, kf.blending = true, kf.snapshot = std::pair{a, b}, kf.emf_calls = 3;

  online_kf_reset(kf);
  EXPECT_EQ(kf.r_dh_imu, a);
  EXPECT_TRUE(kf.mount_from_params);
  EXPECT_EQ(kf.b_palm, b);
  EXPECT_EQ(kf.b_palm_emf, c);
  EXPECT_EQ(kf.b_palm_planted, d);
  EXPECT_EQ(kf.r_rx_imu, e);
  EXPECT_TRUE(kf.has_b_palm_emf && kf.has_b_palm_planted && kf.has_r_rx_imu && kf.has_thumb_geometry && kf.mirror);
  EXPECT_EQ(kf.thumb.l0, 0.04);
  EXPECT_EQ((std::array{kf.s0, kf.s1, kf.s2, kf.s3}), (std::array{1.0, -1.0, 1.0, 1.0}));
  EXPECT_EQ(kf.blend_min_step, 0.1);
  EXPECT_EQ(kf.blend_total, 0.2);
  EXPECT_EQ(kf.config.jerk_noise, 10);
  EXPECT_EQ(kf.dt, 0.004);

  // The reference needs the same config and dt, as the process noise q compared below is built for
  // them.
  const OnlineFingerKf fresh = online_kf_with_config(config, 0.004);
  EXPECT_EQ(kf.x, fresh.x);
  EXPECT_EQ(kf.p, fresh.p);
  EXPECT_EQ(kf.q, fresh.q);
  EXPECT_EQ(kf.finger.q, fresh.finger.q);
  EXPECT_EQ(kf.palm.q, fresh.palm.q);
  EXPECT_FALSE(kf.finger_initialized || kf.palm_initialized || kf.aligned || kf.yaw_ready || kf.emf_used ||
               kf.planted_initialized || kf.blending || kf.snapshot.has_value());
  EXPECT_EQ(kf.c_anchor, KfMat3::Identity());
  EXPECT_EQ(kf.r_align, KfMat3::Identity());
  EXPECT_EQ(kf.yaw_offset, 0);
  EXPECT_EQ(kf.psi, config.coupling_default);
  EXPECT_EQ(kf.update_count, 0u);
  EXPECT_EQ(kf.emf_calls, 0u);
}

TEST(OnlineKf, NearestRotationEndsAndIsOrthonormal) {
  KfMat3 skewed;
  // The determinant is about -87.6, so the matrix contains a reflection. The result must still
  // have determinant +1, from whichever start the iteration is given.
  skewed << 3, 0.5, -2, 0.1, 0.2, 4, -1, 7, 0.3;
  for (const KfMat3& start : {KfMat3(KfMat3::Identity()), kf_rot_x(2.5), kf_rot_z(-3.0)}) {
    const KfMat3 r = kf_nearest_rotation(skewed, start);
    EXPECT_LT((r.transpose() * r - KfMat3::Identity()).norm(), 1e-12);
    EXPECT_NEAR(r.determinant(), 1, 1e-12);
  }
  // A rotation that drifted a little comes back to itself.
  const KfMat3 truth = kf_rot_x(0.3) * kf_rot_y(-1.1) * kf_rot_z(2.0);
  KfMat3 drifted = truth;
  drifted(0, 1) += 1e-4;
  drifted(2, 2) -= 2e-4;
  // The drifted matrix is its own start, so the start need not be an exact rotation. The
  // disturbance has a norm of about 2.2e-4, and the result may be off by 1e-3.
  EXPECT_LT((kf_nearest_rotation(drifted, drifted) - truth).norm(), 1e-3);
}

// θa and Φ RMS (degrees) against the synthetic truth over [from, until) seconds.
struct Tracking {
  double abduction = 0;
  double flexion = 0;
};

// Needs from < until with at least one step between: with n = 0 the division gives NaN, which
// fails the caller's bounds.
Tracking track(OnlineKfConfig config, double from, double until) {
  KfSynth synth;
  OnlineFingerKf kf = online_kf_with_config(config, synth.dt);
  synth.mount(kf);
  double sa = 0, sf = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; static_cast<double>(k) * synth.dt < until; ++k) {
    const auto p = synth.palm(k);
    online_kf_update_palm(kf, p.accel, p.gyro);
    const auto f = synth.finger(k);
    online_kf_update(kf, f.accel, f.gyro);
    // Step k carries the state to the end of its interval, so the truth is read at (k + 1)·dt.
    // Reading it at k·dt would add a lag of one step to the error.
    const double t = static_cast<double>(k + 1) * synth.dt;
    if (t < from) continue;
    sa += std::pow(kf_wrap(kf.x[0] - synth.theta_a(t)), 2);
    // Only the total flexion is scored; this run gets no EMF, and so nothing that measures how it
    // splits between MCP and PIP.
    sf += std::pow(kf.x[1] + 1.5 * kf.x[2] - synth.phi(t), 2);
    ++n;
  }
  return {std::sqrt(sa / static_cast<double>(n)) / kDeg, std::sqrt(sf / static_cast<double>(n)) / kDeg};
}

TEST(OnlineKf, TracksASyntheticFingerOnATurningPalm) {
  struct Case {
    std::string name;
    OnlineKfConfig config;
  };
  OnlineKfConfig rest, exact, both;
  rest.rest_gated_attitude = true;
  exact.exact_attitude_integration = true;
  both.rest_gated_attitude = both.exact_attitude_integration = true;
  const Case cases[] = {{"default", {}}, {"rest-gated attitude", rest}, {"exact integration", exact}, {"both", both}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first second is left out as settling time, which leaves five seconds to score.
    const Tracking t = track(c.config, 1.0, 6.0);
    EXPECT_LT(t.abduction, 2.0);
    EXPECT_LT(t.flexion, 2.0);
  }
}

}  // namespace
}  // namespace online_kf_test
}  // namespace zarn::sdk::algorithms
