// The IMU-mount calibration's numeric routines and its finger fit, on synthetic recordings of a finger IMU with a
// known mounting.
#include "algorithms/kf_calib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/kf_calib_synth.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace {

namespace log = rt::log;
using test::angle_deg;
using test::FingerSynth;
using test::kDegree;
using test::kPi;
using test::Mat3;
using test::rot;
using test::to_mat;
using test::to_vec;
using test::Vec3;

// It serves as the expected value for empty input and as the bad reading put into a gyroscope
// sample. NaN is unequal even to itself, so the checks ask std::isnan instead of comparing.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(KfCalibNumeric, MedianAndPercentile) {
  struct Case {
    std::vector<double> values;
    double p;  // < 0: the median
    double expected;
  };
  // Percentiles interpolate between sorted neighbours at rank p/100 · (n − 1). For {1, 2, 3, 4} at
  // 90 the rank is 2.7, so the result is 3 + 0.7 · (4 − 3) = 3.7. The reversed input at 25 has
  // rank 0.75 and gives 1.75 only if it is sorted first.
  const Case cases[] = {
      {{3, 1, 2}, -1, 2},       {{4, 1, 3, 2}, -1, 2.5}, {{}, -1, kNaN}, {{1, 2, 3, 4}, 50, 2.5},
      {{4, 3, 2, 1}, 25, 1.75}, {{1, 2, 3, 4}, 90, 3.7}, {{10}, 90, 10}, {{3, 1, 2}, 100, 3},
      {{3, 1, 2}, 0, 1},        {{}, 75, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values) + " p=" + std::to_string(c.p));
    const double got = c.p < 0 ? median(c.values) : percentile(c.values, c.p);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_NEAR(got, c.expected, 1e-12);
    }
  }
}

TEST(KfCalibNumeric, CentredMovingAverageIsCutAtTheEndsButAlwaysDividedByTheWindow) {
  const std::vector<double> v{1, 2, 3, 4, 5};
  struct Case {
    std::size_t w;
    std::vector<double> expected;
  };
  // An even window reaches one sample further back than forward. With w = 4 the first output
  // covers only 1 and 2, giving 3/4 = 0.75, and the last covers 3, 4 and 5, giving 12/4 = 3.0.
  // Dividing by the samples actually present would give 1.5 and 4.
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5}},
      {2, {0.5, 1.5, 2.5, 3.5, 4.5}},
      {4, {0.75, 1.5, 2.5, 3.5, 3.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const std::vector<double> got = centred_moving_average(v, c.w);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << i;
  }
  EXPECT_TRUE(centred_moving_average({}, 3).empty());
}

TEST(KfCalibNumeric, RotationLogAndAxisAngle) {
  struct Case {
    Vec3 axis;
    double angle;
  };
  // The angles sit at both ends of the logarithm's range, where sin θ nears zero and the axis is
  // hard to read from the matrix. The axis (1, 2, 2) has length 3, so a result that did not
  // normalise it would miss the expected vector.
  const Case cases[] = {
      {{0, 0, 1}, 0}, {{1, 0, 0}, 1e-12}, {{1, 2, 2}, 0.7}, {{0, 0, 1}, kPi - 1e-4}, {{1, 2, 2}, kPi - 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    const MountMat3 r = axis_angle_rotation(test::to_arr(c.axis), c.angle);
    EXPECT_LT((to_mat(r) - rot(c.axis, c.angle)).norm(), 1e-12);
    // Near a half turn the rate of the formula loses digits as 1/sin θ grows.
    EXPECT_LT((to_vec(rotation_log(r)) - c.axis.normalized() * c.angle).norm(), 1e-7);
  }
  // A zero axis is no rotation.
  EXPECT_EQ(to_mat(axis_angle_rotation({0, 0, 0}, 1.0)), Mat3::Identity());
  const MountMat3 f = frame_from_axes({1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(to_mat(f), Mat3::Identity());
}

TEST(KfCalibNumeric, WeightedAxisConeReachesNinetyPercentAtTheBoundary) {
  auto dir = [](double deg) { return MountVec3{std::sin(deg * kDegree), 0, std::cos(deg * kDegree)}; };
  // Symmetric about z, so the axis is z and each direction's angle is its own.
  const std::vector<MountVec3> dirs{dir(0), dir(10), dir(-10), dir(30), dir(-30)};
  struct Case {
    std::string name;
    std::vector<double> weights;
    double cone;
  };
  // The weights of the first two cases sum to 10. In the first, the directions up to 10° hold 5 +
  // 2 + 2 = 9, exactly 0.9, so the cone stops there. In the second they hold 8.8, and the cone has
  // to go on to 30°.
  const Case cases[] = {
      {"reaches 0.9 exactly at 10 deg", {5, 2, 2, 0.5, 0.5}, 10},
      {"just short at 10 deg", {5, 1.9, 1.9, 0.6, 0.6}, 30},
      {"no weight beyond the axis", {1, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WeightedAxis w = weighted_axis(dirs, c.weights);
    EXPECT_LT((to_vec(w.axis) - Vec3(0, 0, 1)).norm(), 1e-9);
    EXPECT_NEAR(w.cone_p90_deg, c.cone, 1e-6);
  }
  // Directions count by their line: the weighted majority gives the sign; opposite halves cancel in concentration.
  const WeightedAxis flipped =
      weighted_axis(std::vector<MountVec3>{{0, 0, 1}, {0, 0, -1}, {0, 0, 1}}, std::vector<double>{1, 1, 2});
  EXPECT_LT((to_vec(flipped.axis) - Vec3(0, 0, 1)).norm(), 1e-9);
  // The one direction along −z is measured against the line of the axis, so it counts as 0° away,
  // not 180°, and takes nothing from the concentration.
  EXPECT_NEAR(flipped.concentration, 1.0, 1e-12);
  EXPECT_NEAR(flipped.cone_p90_deg, 0.0, 1e-6);
  // Empty input has no axis to measure from. It reports the widest angle a line can have, 90°,
  // with no concentration, so a caller cannot take it for a tight fit.
  const WeightedAxis none = weighted_axis({}, {});
  EXPECT_EQ(none.cone_p90_deg, 90);
  EXPECT_EQ(none.concentration, 0);
}

TEST(KfCalibError, DisplaysInTheExecutorsWording) {
  // ImuMountInsufficient takes the required count before the reached one, while the text prints
  // them the other way round: {300, 299} reads "only 299 ... (need 300)". The spread 0.0712 is
  // printed with two decimals.
  const std::pair<ImuMountError, std::string> cases[] = {
      {ImuMountMissingStream{"palm imu"}, "failed: empty input stream: palm imu"},
      {ImuMountMessage{"no luck"}, "identification failed: no luck"},
      {ImuMountInsufficient{"too still", 300, 299},
       "identification failed: only 299 valid sample pairs (need 300): too still"},
      {ImuMountDegenerate{0.0712},
       "identification failed: axis spread sigma2/sigma1=0.07 (< 0.15), single-axis blind spot; add pitch, roll and "
       "twist motion"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

// Mountings of the kind the glove has: the IMU lies on the segment turned about all three axes.
const Mat3 kMounts[] = {
    rot(Vec3(0.2, -0.7, 0.4), 2.1),
    rot(Vec3(1, 0.1, 0), kPi / 2) * rot(Vec3(0, 0, 1), 0.3),
    rot(Vec3(-0.3, 0.5, 0.8), -1.2),
};

// A failed fit is recorded with its error text and a default result is returned, so the caller
// goes on to its own checks without dereferencing an error. EXPECT is needed here because a fatal
// ASSERT cannot be used in a function that returns a value.
FingerMountCalib calibrate(const FingerSynth& s, double sign = 1) {
  auto calib = imu_mount_calibrate_finger(s.samples, sign, 0.4);
  EXPECT_TRUE(calib) << (calib ? "" : to_string(calib.error()));
  return calib ? *calib : FingerMountCalib{};
}

TEST(KfCalibFinger, RecoversTheMountingFromTheProtocol) {
  for (const Mat3& mount : kMounts) {
    FingerSynth s(mount);
    s.protocol();
    // The capture has to exist before the fit runs, or the closing check that nothing was logged
    // would prove nothing.
    log::Capture cap;
    const FingerMountCalib c = calibrate(s);
    EXPECT_LT(angle_deg(to_mat(c.r_dh_imu), mount), 1.0);
    EXPECT_LT((to_vec(c.flex_axis) - s.n()).norm(), 0.02);
    EXPECT_FALSE(c.grav_flip);
    EXPECT_FALSE(c.grav_weak);
    EXPECT_NEAR(c.grav_y, 0.8, 0.01);
    EXPECT_NEAR(c.grav_norm, 9.80665, 0.05);
    // The sweeps count only the samples above 0.6 rad/s of the 120° and 80° moved.
    EXPECT_GT(c.swept_flex_deg, 100);
    EXPECT_LE(c.swept_flex_deg, 120);
    EXPECT_GT(c.swept_abd_deg, 65);
    EXPECT_LE(c.swept_abd_deg, 80);
    EXPECT_GT(c.flex_concentration, 0.99);
    EXPECT_GT(c.abd_concentration, 0.99);
    EXPECT_NEAR(c.sep_deg, 90, 1);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_LT(c.stray_max_deg, 1);
    // The result gives the bias in degrees per second and the synthesiser holds it in radians per
    // second, hence the division by kDegree.
    EXPECT_LT((to_vec(c.gyro_bias_dps) - s.bias / kDegree).norm(), 0.05);
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST(KfCalibFinger, ThreePhasesKeepTheTwoLargestInTimeOrder) {
  // A small flexion first; the abduction sweeps more than the flexion.
  FingerSynth s(kMounts[0]);
  // Each flexion goes out and back, and the abduction swings to both sides and back, so the three
  // phases move 50°, 70° and 160°. The 50° one is dropped. The 70° one must then be read as the
  // flexion because it comes first, although the abduction is larger.
  s.rest(3.5).flex(25, 1.0).rest(2).flex(35).rest(2).abduct(40).rest(2.5);
  log::Capture cap;
  const FingerMountCalib c = calibrate(s);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kKfCalibTarget,
                           "imu_mount calib: 3 motion phases detected, keeping the 2 with the largest sweep"));
  // 70° and 160° moved.
  EXPECT_GT(c.swept_flex_deg, 50);
  EXPECT_LE(c.swept_flex_deg, 70);
  EXPECT_GT(c.swept_abd_deg, 140);
  EXPECT_LE(c.swept_abd_deg, 160);
  EXPECT_LT(angle_deg(to_mat(c.r_dh_imu), kMounts[0]), 1.0);
}

TEST(KfCalibFinger, TheFirstExcursionOrientsTheFlexionAxis) {
  for (const double amplitude : {60.0, -60.0}) {
    SCOPED_TRACE(amplitude);
    FingerSynth s(kMounts[1]);
    // Apart from the sign of this first bend both recordings are the same, so nothing else can
    // reverse the reported axis.
    s.rest(3.5).flex(amplitude).rest(2).abduct(20).rest(2.5);
    const FingerMountCalib c = calibrate(s);
    // Flexion is negative about n: a recording that extends first reads as a flexion about −n.
    EXPECT_LT((to_vec(c.flex_axis) - (amplitude > 0 ? 1 : -1) * s.n()).norm(), 0.02);
  }
}

TEST(KfCalibFinger, OneMotionPhaseListsTheRestSegments) {
  FingerSynth s(kMounts[0]);
  // The phases end at 2.15 s, 3.95 s and 5.31 s, which is where the rests "0.0-2.1s" and
  // "4.0-5.3s" in the expected message come from. With no second motion there is nothing to fit
  // the abduction to.
  s.rest(2.15).flex(60, 1.8).rest(1.36);
  const auto c = imu_mount_calibrate_finger(s.samples, 1, 0.4);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), ImuMountError(ImuMountMessage{
                           "only 1 motion phase(s) detected (need 2: flexion then abduction); check that the rest "
                           "between phases is >= 1.2s and the motion is large enough; rest segments: [\"0.0-2.1s\", "
                           "\"4.0-5.3s\"]"}));
}

// A sideways sweep at 2 rad/s for 70 samples while the finger also bends at `bend` rad/s: the samples whose
// flexion stray passes 15° are dropped. As the segment bends, the IMU sees the sideways axis turn by rho of the bend.
FingerSynth straying(double bend) {
  FingerSynth s(kMounts[2]);
  s.rest(3.5).flex(60).rest(2);
  // The length is given as whole samples times the step, so the sweep has 70 samples and the
  // dropped and kept counts below add up to 70.
  const double seconds = 70 * s.dt;
  // The rate is the sideways turn plus the bend, with the sideways axis m turned back about n by
  // 0.4 of the angle bent so far, bend · tau · seconds. Wrapping the sum in Vec3 evaluates it at
  // once; a returned Eigen expression could refer to temporaries that are already gone.
  s.run(seconds, [&](double tau) { return Vec3(2 * rot(s.n(), -0.4 * bend * tau * seconds) * s.m() + bend * s.n()); });
  s.rest(2.5);
  return s;
}

TEST(KfCalibFinger, TheAbductionNeedsFiftyDirections) {
  // 15° is 49.5 and 50.5 steps of these bends.
  const double to_15 = 15 * kDegree / 0.01;
  {
    // At this bend the stray passes 15° between the 49th and 50th step, so 49 samples stay and 70
    // − 49 = 21 are dropped, one short of the 50 needed. The half step keeps rounding from moving
    // a sample across the limit.
    const auto c = imu_mount_calibrate_finger(straying(to_15 / 49.5).samples, 1, 0.4);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), ImuMountError(ImuMountInsufficient{
                             "abduction axis: 21 samples dropped for |S~| > 15 deg; keep the finger straight while "
                             "sweeping sideways",
                             50, 49}));
  }
  // Bending slightly slower keeps exactly 50 samples and drops 20, which is enough. The bend is
  // also reversed, so the limit must act on the size of the stray whatever its sign.
  const FingerMountCalib c = calibrate(straying(-to_15 / 50.5));
  EXPECT_EQ(c.dropped, 20u);
  EXPECT_GT(c.stray_max_deg, 15);
  EXPECT_LT(angle_deg(to_mat(c.r_dh_imu), kMounts[2]), 1.0);
}

TEST(KfCalibFinger, AnAbductionDoneAsAFlexionFails) {
  // The sideways axis is taken normal to the flexion axis, so a second flexion leaves only its stray to drop.
  FingerSynth s(kMounts[1]);
  s.rest(3.5).flex(60).rest(2).flex(60).rest(2.5);
  const auto c = imu_mount_calibrate_finger(s.samples, 1, 0.4);
  ASSERT_FALSE(c);
  // How many samples survive is not fixed here, so the error is taken apart and checked by kind,
  // bound and wording instead of being compared whole.
  const auto* e = std::get_if<ImuMountInsufficient>(&c.error());
  ASSERT_NE(e, nullptr) << to_string(c.error());
  EXPECT_EQ(e->required, 50u);
  EXPECT_LT(e->reached, 50u);
  EXPECT_NE(e->text.find("samples dropped for |S~| > 15 deg"), std::string::npos);
}

TEST(KfCalibFinger, GravityArbitratesTheAbductionSign) {
  struct Case {
    double grav_y, sign;
    bool flip, weak;
    double reported;
    std::string record;
  };
  // Gravity is judged after multiplying by the expected sign, so −0.8 with sign −1 agrees and
  // reports 0.8. At −0.7 with sign 1 it disagrees clearly: the frame is flipped and 0.7 reported.
  // At 0.31 and −0.4 it is too small to decide, so the frame stays, the weak flag is set and the
  // value keeps its sign.
  const Case cases[] = {
      {0.8, 1, false, false, 0.8, ""},
      {-0.8, -1, false, false, 0.8, ""},
      {-0.7, 1, true, false, 0.7, "gravity arbitration: first abduction direction disagrees with the protocol"},
      {0.31, 1, false, true, 0.31, "weak gravity projection on n (grav_y=+0.3"},
      {-0.4, 1, false, true, -0.4, "weak gravity projection on n (grav_y=-0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grav_y);
    FingerSynth s(kMounts[0], c.grav_y);
    s.protocol();
    log::Capture cap;
    const FingerMountCalib got = calibrate(s, c.sign);
    EXPECT_EQ(got.grav_flip, c.flip);
    EXPECT_EQ(got.grav_weak, c.weak);
    EXPECT_NEAR(got.grav_y, c.reported, 0.005);
    // The flip is a half turn about the flexion axis.
    const Mat3 expected = c.flip ? Mat3(Vec3(-1, -1, 1).asDiagonal() * kMounts[0]) : kMounts[0];
    EXPECT_LT(angle_deg(to_mat(got.r_dh_imu), expected), 1.0);
    // The bone axis is perpendicular to the flexion axis, so the half turn reverses it while the
    // flexion axis stays as it was.
    EXPECT_LT((to_vec(got.bone_axis) - (c.flip ? -1 : 1) * s.m()).norm(), 0.03);
    if (c.record.empty()) {
      EXPECT_TRUE(cap.records().empty());
    } else {
      // A flip is logged as information because the fit has settled it; a weak projection is a
      // warning because the direction remains unconfirmed.
      EXPECT_TRUE(cap.contains(c.flip ? log::Level::Info : log::Level::Warn, kKfCalibTarget, c.record));
    }
  }
}

TEST(KfCalibFinger, AShortLeadingRestWarnsAndStillCalibrates) {
  struct Case {
    std::string name;
    FingerSynth recording;
    std::string warning;
  };
  FingerSynth flexing(kMounts[1]);
  flexing.rest(0.8).flex(60).rest(2).abduct(20).rest(2.5);
  // Holding still for 0.6 s, twitching, and then following the protocol.
  FingerSynth twitching(kMounts[1]);
  // The 3 s rest after the twitch does not lift the warning, since it is the first rest that is
  // measured.
  twitching.rest(0.62).turn(twitching.n(), 6).rest(3).flex(60).rest(2).abduct(20).rest(2.5);
  const Case cases[] = {
      {"flexing after 0.8 s", flexing, "imu_mount calib: leading rest only 0.8s (< 1s): gravity anchor unreliable"},
      {"twitching after 0.6 s", twitching, "imu_mount calib: leading rest only 0.5s (< 1s): gravity anchor unreliable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    const FingerMountCalib got = calibrate(c.recording);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kKfCalibTarget, c.warning));
    EXPECT_LT(angle_deg(to_mat(got.r_dh_imu), kMounts[1]), 1.0);
    // Gravity comes from the rest, not from the flexion after it.
    EXPECT_NEAR(got.grav_y, 0.8, 0.01);
    EXPECT_FALSE(got.grav_weak);
    // The band of 100° to 120° fits the 60° bend out and back, so the 6° twitch must not be taken
    // for the flexion.
    EXPECT_NEAR(got.swept_flex_deg, 110, 10);
  }
}

TEST(KfCalibFinger, RefusesMissingNonFiniteAndUnorderedSamples) {
  FingerSynth s(kMounts[0]);
  s.protocol();
  // Each case damages its own copy, so the good recording stays intact for the next one.
  auto with = [&](auto change) {
    std::vector<ImuMountSample> v = s.samples;
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<ImuMountSample> samples;
    ImuMountError error;
  };
  // Times must strictly increase: a sample with the same time as the one before is refused, and
  // the index names the later of the two. A single sample counts as a missing stream, just like
  // none.
  const Case cases[] = {
      {"empty", {}, ImuMountMissingStream{"imu"}},
      {"one sample", {s.samples[0]}, ImuMountMissingStream{"imu"}},
      {"NaN gyroscope", with([](auto& v) { v[5].gyro[1] = kNaN; }),
       ImuMountMessage{"non-finite or out-of-order imu sample at index 5"}},
      {"infinite acceleration", with([](auto& v) { v[9].accel[2] = INFINITY; }),
       ImuMountMessage{"non-finite or out-of-order imu sample at index 9"}},
      {"repeated time", with([](auto& v) { v[7].t = v[6].t; }),
       ImuMountMessage{"non-finite or out-of-order imu sample at index 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = imu_mount_calibrate_finger(c.samples, 1, 0.4);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // The progress of such a recording is the empty summary.
    const ImuMountProgress p = imu_mount_progress(c.samples);
    EXPECT_EQ(p.phase_count, 0u);
    EXPECT_EQ(p.elapsed_s, 0);
  }
}

TEST(KfCalibSegment, WithoutAnyRestTheFirstSampleIsTheLeadingSegment) {
  std::vector<double> t;
  std::vector<MountVec3> gyro;
  for (int i = 0; i < 600; ++i) {
    t.push_back(i * 0.01);
    // Turning about an axis that itself turns, at a rate that changes.
    const double rate = 1.0 + 0.3 * std::sin(i * 0.01);
    // The x-y part has a length between 0.7 and 1.3 rad/s and turns by 0.05 rad per sample, so no
    // stretch gives a steady reading that could pass for rest.
    gyro.push_back({rate * std::cos(i * 0.05), rate * std::sin(i * 0.05), 0.1});
  }
  const ImuMountSegmentation seg = imu_mount_segment(t, gyro);
  // Ranges are half open: {0, 1} holds sample 0 alone. The motion phase still starts at 0,
  // overlapping it, and ends at 600, one past the last index.
  EXPECT_EQ(seg.rest_segments, (std::vector<ImuRestSegment>{{0, 1}}));
  ASSERT_EQ(seg.phases.size(), 1u);
  EXPECT_EQ(seg.phases[0].start, 0u);
  EXPECT_EQ(seg.phases[0].end, 600u);
  EXPECT_NEAR(seg.dt, 0.01, 1e-12);
}

TEST(KfCalibProgress, SummarisesTheRecordingSoFar) {
  FingerSynth s(kMounts[0]);
  s.protocol();
  const ImuMountProgress p = imu_mount_progress(s.samples);
  EXPECT_EQ(p.phase_count, 2u);
  EXPECT_EQ(p.phases.size(), 2u);
  // The total adds both phases, at most 120° + 80° = 200°, and loses the slow samples at the start
  // and end of each movement.
  EXPECT_GT(p.swept_deg, 170);
  EXPECT_LE(p.swept_deg, 200);
  EXPECT_NEAR(p.trailing_rest_s, 2.5, 0.2);
  EXPECT_NEAR(p.elapsed_s, s.samples.back().t - s.samples.front().t, 1e-9);

  // Halfway through the flexion nothing has ended yet.
  const std::span<const ImuMountSample> part(s.samples.data(), 420);
  // A phase still under way counts as one, but the trailing rest stays 0 until the finger has come
  // to rest again.
  const ImuMountProgress q = imu_mount_progress(part);
  EXPECT_EQ(q.phase_count, 1u);
  EXPECT_EQ(q.trailing_rest_s, 0);
  EXPECT_EQ(imu_mount_progress(std::span<const ImuMountSample>(s.samples.data(), 1)).phase_count, 0u);
}

}  // namespace
}  // namespace zarn::sdk::algorithms
