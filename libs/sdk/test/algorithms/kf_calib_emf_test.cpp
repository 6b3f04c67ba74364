// The EMF fits of the IMU-mount calibration and its job routine, on synthetic EMF and IMU recordings of one
// integrated rotation with a known mounting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algorithms/kf_calib.hpp"
#include "algorithms/kf_calib_synth.hpp"

namespace zarn::sdk::algorithms {
namespace {

using test::angle_deg;
using test::exp_map;
using test::FingerSynth;
using test::kDegree;
using test::Mat3;
using test::Noise;
using test::rot;
using test::to_mat;
using test::TurnSynth;
using test::Vec3;

// Both mountings are far from identity and differ from their inverses, so a fit that returned the
// transpose would fail the 0.5 degree bound. Here the angle is 2.4 rad, and the inverse would be
// 4.8 rad away, which is 85 degrees the short way round.
const Mat3 kRxMount = rot(Vec3(0.4, -1, 0.3), 2.4);
const Mat3 kPalmMount = rot(Vec3(-0.2, 0.9, 0.5), -1.9);

// Both kinds of stream take their times from the same IMU step count, so they share one clock. The
// IMU starts at 0 s, while the EMF frames begin only after the still phase.
struct Recording {
  std::vector<std::vector<EmfOrientationSample>> emf;  // one stream per receiver
  std::vector<ImuMountSample> imu;
};

// The IMU step at which EMF frame k is taken. With the default 2 s of rest at 0.005 s per step,
// frame 0 is step 400 and frame 150 is step 400 + 150 · 4 = 1000.
std::size_t frame_step(const TurnSynth& ts, std::size_t k) { return ts.first_frame_step() + k * TurnSynth::kPerFrame; }

// A receiver and the finger IMU on it (receiver = kRxMount · IMU), in EMF frames at the given steps.
Recording rx_recording(const TurnSynth& ts, std::size_t frames) {
  std::vector<Mat3> attitude;
  std::vector<Vec3> rates;
  // Integrates up to the step of the frame after the last one recorded, so IMU samples cover the
  // whole of the last frame pair. For 20 frames the last EMF frame is step 476 and the IMU runs to
  // step 480.
  ts.integrate(frame_step(ts, frames) + 1, attitude, rates);
  // The inner braces make one empty stream, so emf[0] exists before the loop fills it.
  Recording r{{{}}, ts.imu(rates, kRxMount)};
  // ts.imu() seeds its own generator with ts.seed; the offset keeps the EMF noise from replaying
  // the gyroscope's sequence.
  Noise noise(ts.seed + 1);
  for (std::size_t k = 0; k < frames; ++k)
    r.emf[0].push_back(ts.emf(attitude[frame_step(ts, k)], frame_step(ts, k), noise));
  return r;
}

// A turning hand (the transmitter) with the palm IMU on it (hand = kPalmMount · IMU) and five planted fingertip
// receivers; each receiver in `drifting` also turns in the world at its own rate.
Recording palm_recording(const TurnSynth& ts, std::size_t frames, const std::vector<Vec3>& drifting = {}) {
  std::vector<Mat3> hand;
  std::vector<Vec3> rates;
  ts.integrate(frame_step(ts, frames) + 1, hand, rates);
  Recording r{std::vector<std::vector<EmfOrientationSample>>(5), ts.imu(rates, kPalmMount)};
  // One generator runs on through all five fingers, so their noise differs. Fingers sharing the
  // same noise would agree with each other more closely than separate receivers do.
  Noise noise(ts.seed + 1);
  for (std::size_t j = 0; j < 5; ++j) {
    // Gives each finger its own fixed orientation, from 0.2 rad for finger 0 to 1.4 rad for finger
    // 4, so the fit cannot rely on the receivers being aligned.
    const Mat3 planted = rot(Vec3(1, static_cast<double>(j), 0.5), 0.3 * static_cast<double>(j) + 0.2);
    const Vec3 drift = j < drifting.size() ? drifting[j] : Vec3::Zero();
    for (std::size_t k = 0; k < frames; ++k) {
      const std::size_t step = frame_step(ts, k);
      // The drift multiplies from the left, so its axis is fixed in the world and not in the
      // receiver. A zero drift leaves the planted orientation unchanged.
      const Mat3 world = exp_map(drift * ts.imu_time(step)) * planted;
      // The receiver as seen from the transmitter. For a planted finger the world part is
      // constant, so what changes from frame to frame is the hand's rotation alone, which is what
      // makes planted fingers agree.
      r.emf[j].push_back(ts.emf(hand[step].transpose() * world, step, noise));
    }
  }
  return r;
}

// The speed is a constant 2 rad/s while the axis wanders, so each 0.02 s frame step turns about
// 0.04 rad, or 2.3 degrees.
TurnSynth three_axis() { return {.rate = TurnSynth::three_axis}; }
// The axis is fixed and only the speed varies, between 1.5 and 2.5 rad/s. The motion then says
// nothing about a mounting error around that axis.
TurnSynth one_axis() { return {.rate = TurnSynth::one_axis}; }

TEST(KfCalibKabsch, SortsTheSingularValuesAndKeepsAProperRotation) {
  // A reflection in the correlation still gives a rotation.
  const Mat3 r = rot(Vec3(1, 2, 3), 0.9);
  // The determinant is 1 · 3 · (−2) = −6, hence the reflection, and the magnitudes are out of
  // order. The fit must report them as 3, 2, 1, all positive.
  const Mat3 m = r * Vec3(1, 3, -2).asDiagonal();
  const KabschFit fit = kabsch_rotation(test::to_rows(m));
  EXPECT_NEAR(fit.sigma[0], 3, 1e-9);
  EXPECT_NEAR(fit.sigma[1], 2, 1e-9);
  EXPECT_NEAR(fit.sigma[2], 1, 1e-9);
  EXPECT_NEAR(to_mat(fit.r).determinant(), 1, 1e-9);
  // Pairs b → a = R·b recover R, and an outlier pair is trimmed away.
  std::vector<MountVec3> a, b;
  std::vector<double> w;
  for (int i = 0; i < 40; ++i) {
    const Vec3 v = Vec3(std::sin(i * 0.7), std::cos(i * 1.3), std::sin(i * 2.1 + 1)).normalized();
    b.push_back(test::to_arr(v));
    // Pair 7 is negated, so it points 180 degrees away from where R puts it, while the other 39
    // pairs are exact. That is why the recovered angle can be held to 1e-6 degrees.
    a.push_back(test::to_arr(i == 7 ? Vec3(-(r * v)) : Vec3(r * v)));
    w.push_back(1);
  }
  const RobustRotationFit robust = robust_rotation_fit(a, b, w);
  EXPECT_LT(angle_deg(to_mat(robust.r), r), 1e-6);
  EXPECT_EQ(std::ranges::count(robust.inliers, 7u), 0);
}

TEST(KfCalibRx, RecoversTheReceiverMounting) {
  const Recording r = rx_recording(three_axis(), 600);
  const auto c = imu_mount_calibrate_rx(r.emf[0], r.imu);
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_LT(angle_deg(to_mat(c->r_rx_imu), kRxMount), 0.5);
  // 600 frames make 599 consecutive pairs. All are accepted, and the trimming then keeps fewer of
  // them.
  EXPECT_EQ(c->rx_n, 599u);
  EXPECT_LT(c->rx_n_kept, c->rx_n);
  EXPECT_FALSE(c->rx_collapsed_fallback);
  EXPECT_GT(c->rx_sig21, 0.15);
  EXPECT_LT(c->rx_res_p50_deg, c->rx_res_p90_deg);
  EXPECT_LT(c->rx_res_p90_deg, 5);
}

TEST(KfCalibRx, AboutOneAxisTheFitFallsBackToEveryPair) {
  const Recording r = rx_recording(one_axis(), 600);
  const auto c = imu_mount_calibrate_rx(r.emf[0], r.imu);
  ASSERT_TRUE(c) << to_string(c.error());
  // The receiver fit still succeeds here and only flags the fallback, whereas the palm fit returns
  // an error for the same motion. The mounting angle is not compared, since one axis does not
  // determine it.
  EXPECT_TRUE(c->rx_collapsed_fallback);
  EXPECT_LT(c->rx_sig21, 0.15);
  EXPECT_EQ(c->rx_n_kept, c->rx_n);
}

// The fit needs 300 accepted pairs, so each case sits at or just under that limit. Erasing two of
// 303 frames leaves 300 pairs, one of them spanning 0.06 s, hence 299. An unsure frame costs both
// steps it touches, with no pair bridging the gap: 302 frames give 301 − 2 = 299.
TEST(KfCalibRx, OnlyFramePairsWithImuSamplesAndShortStepsCount) {
  const TurnSynth ts = three_axis();
  struct Case {
    std::string name;
    std::size_t frames;
    std::function<void(Recording&)> change;
    std::uint64_t pairs;
  };
  const std::size_t mid = frame_step(ts, 150);
  const Case cases[] = {
      {"300 pairs", 301, [](Recording&) {}, 300},
      {"299 pairs", 300, [](Recording&) {}, 299},
      {"a step of 0.06 s", 303, [](Recording& r) { r.emf[0].erase(r.emf[0].begin() + 150, r.emf[0].begin() + 152); },
       299},
      {"a step without IMU samples", 301,
       [&](Recording& r) {
         // Removes steps 1000 to 1003, every sample from frame 150 up to but not including frame
         // 151 at step 1004.
         r.imu.erase(r.imu.begin() + static_cast<std::ptrdiff_t>(mid),
                     r.imu.begin() + static_cast<std::ptrdiff_t>(mid) + 4);
       },
       299},
      {"a step with one IMU sample", 301,
       [&](Recording& r) {
         // Removes steps 1000 to 1002 and leaves only step 1003 within the frame step; one sample
         // is not enough for the pair to count.
         r.imu.erase(r.imu.begin() + static_cast<std::ptrdiff_t>(mid),
                     r.imu.begin() + static_cast<std::ptrdiff_t>(mid) + 3);
       },
       299},
      {"one frame of low confidence", 302, [](Recording& r) { r.emf[0][100].confidence = 0.84; }, 299},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r = rx_recording(ts, c.frames);
    c.change(r);
    const auto got = imu_mount_calibrate_rx(r.emf[0], r.imu);
    if (c.pairs >= 300) {
      ASSERT_TRUE(got) << to_string(got.error());
      EXPECT_EQ(got->rx_n, c.pairs);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                ImuMountError(ImuMountInsufficient{
                    "direct R_rx_imu: not enough motion, low EMF confidence, or misaligned streams", 300, c.pairs}));
    }
  }
}

TEST(KfCalibRx, RefusesMissingAndUnsoundStreams) {
  // Twenty frames are also too few pairs for a fit, so getting these errors shows that the streams
  // are checked before the pairs are counted.
  const Recording r = rx_recording(three_axis(), 20);
  std::vector<EmfOrientationSample> nan_quat = r.emf[0];
  nan_quat[3].quat_xyzw[0] = std::nan("");
  std::vector<EmfOrientationSample> backwards = r.emf[0];
  // Sample 4 now has the time of sample 2, which is earlier than sample 3, so index 4 is the one
  // reported.
  backwards[4].t = backwards[2].t;
  std::vector<ImuMountSample> nan_imu = r.imu;
  nan_imu[11].gyro[0] = INFINITY;
  struct Case {
    std::string name;
    std::vector<EmfOrientationSample> emf;
    std::vector<ImuMountSample> imu;
    ImuMountError error;
  };
  const Case cases[] = {
      {"one EMF frame", {r.emf[0][0]}, r.imu, ImuMountMissingStream{"emf"}},
      {"no IMU", r.emf[0], {}, ImuMountMissingStream{"imu"}},
      {"NaN quaternion", nan_quat, r.imu, ImuMountMessage{"non-finite or out-of-order emf sample at index 3"}},
      {"EMF time going back", backwards, r.imu, ImuMountMessage{"non-finite or out-of-order emf sample at index 4"}},
      {"infinite gyroscope", r.emf[0], nan_imu, ImuMountMessage{"non-finite or out-of-order imu sample at index 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = imu_mount_calibrate_rx(c.emf, c.imu);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(KfCalibPalm, RecoversThePalmMountingFromPlantedFingertips) {
  const Recording r = palm_recording(three_axis(), 600);
  const auto c = imu_mount_calibrate_palm(r.emf, r.imu);
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_LT(angle_deg(to_mat(c->rotation), kPalmMount), 0.5);
  EXPECT_EQ(c->n_pairs, 599u);
  // Every finger takes part in every step, and no step is rejected for lack of consensus.
  EXPECT_EQ(c->used_per_finger, std::vector<std::uint64_t>(5, 599));
  EXPECT_EQ(c->cons_rej, 0u);
  EXPECT_GT(c->sig21, 0.15);
  // The expected sweep is 23.96 rad, about 1373 degrees; the tolerance leaves room for noise in
  // the measured rotation.
  EXPECT_GT(c->sig31, 0);
  // 2 rad/s for 599 steps of 0.02 s.
  EXPECT_NEAR(c->swept_deg, 2 * 599 * 0.02 / kDegree, 30);
}

TEST(KfCalibPalm, AboutOneAxisTheFitIsDegenerate) {
  const Recording r = palm_recording(one_axis(), 600);
  const auto c = imu_mount_calibrate_palm(r.emf, r.imu);
  ASSERT_FALSE(c);
  const auto* e = std::get_if<ImuMountDegenerate>(&c.error());
  ASSERT_NE(e, nullptr) << to_string(c.error());
  EXPECT_LT(e->sig21, 0.15);
}

TEST(KfCalibPalm, OnlyAgreeingFingersCount) {
  // Fingers 3 and 4 slide, each its own way; finger 0 is unsure of one frame, which drops it from two steps.
  Recording r = palm_recording(three_axis(), 600, {Vec3::Zero(), Vec3::Zero(), Vec3::Zero(), {3, 0, 0}, {0, 0, -3}});
  // The two steps are 99 to 100 and 100 to 101, so finger 0 counts 599 − 2 = 597. Fingers 1 and 2
  // still agree there, which is enough for a consensus, so n_pairs stays 599.
  r.emf[0][100].confidence = 0.5;
  const auto c = imu_mount_calibrate_palm(r.emf, r.imu);
  ASSERT_TRUE(c) << to_string(c.error());
  EXPECT_EQ(c->used_per_finger, (std::vector<std::uint64_t>{597, 599, 599, 0, 0}));
  EXPECT_EQ(c->n_pairs, 599u);
  EXPECT_LT(angle_deg(to_mat(c->rotation), kPalmMount), 0.5);

  // With only one planted finger left no step has a consensus.
  Recording lone = palm_recording(three_axis(), 600, {Vec3::Zero(), {0, 3, 0}, {3, 0, 0}, {0, 0, 3}, {-3, 0, 0}});
  // The four sliding fingers turn about different axes or in opposite directions, so no two
  // fingers agree. All 599 steps are rejected and the error reports 0 usable pairs.
  const auto none = imu_mount_calibrate_palm(lone.emf, lone.imu);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            ImuMountError(ImuMountInsufficient{
                "not enough motion, fingertips not planted, or low EMF confidence (consensus rejected 599)", 300, 0}));
}

TEST(KfCalibPalm, RefusesTooFewPairsAndMismatchedStreams) {
  const Recording short_run = palm_recording(three_axis(), 300);
  Recording uneven = palm_recording(three_axis(), 20);
  // Finger 2 now has 19 frames against 20 for the others. Streams are matched by frame index, so
  // the lengths must be equal.
  uneven.emf[2].pop_back();
  const Recording small = palm_recording(three_axis(), 20);
  struct Case {
    std::string name;
    std::vector<std::vector<EmfOrientationSample>> emf;
    std::vector<ImuMountSample> imu;
    ImuMountError error;
  };
  const Case cases[] = {
      {"299 pairs", short_run.emf, short_run.imu,
       ImuMountInsufficient{"not enough motion, fingertips not planted, or low EMF confidence (consensus rejected 0)",
                            300, 299}},
      {"streams of unequal length", uneven.emf, uneven.imu,
       ImuMountMessage{"per-finger EMF streams differ in length (must come from the same emf_poses frame sequence)"}},
      {"no finger stream", {}, small.imu, ImuMountMissingStream{"emf"}},
      {"a one-frame first stream", {{small.emf[0][0]}}, small.imu, ImuMountMissingStream{"emf"}},
      {"no palm IMU", small.emf, {}, ImuMountMissingStream{"palm imu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = imu_mount_calibrate_palm(c.emf, c.imu);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

template <class T>
std::shared_ptr<const T> share(T v) {
  // The parameter is taken by value, so passing a named recording copies it; the caller's own
  // stays usable and later changes to it do not reach the job.
  return std::make_shared<const T>(std::move(v));
}

TEST(KfCalibJob, DispatchesToTheFits) {
  FingerSynth finger(rot(Vec3(0.2, -0.7, 0.4), 2.1));
  finger.protocol();
  FingerSynth still(rot(Vec3(0.2, -0.7, 0.4), 2.1));
  // Eight seconds of rest hold only bias and noise, with neither the flexion nor the abduction the
  // finger fit needs.
  still.rest(8);

  // A finger fit that fails returns its own error: the receiver fit (which has no stream here) never runs.
  const ImuMountJobResult failed = imu_mount_run_job(
      {ImuMountFingerJob{0}, share(still.samples), share(std::vector<std::vector<EmfOrientationSample>>{}), 1, 0.4});
  ASSERT_FALSE(failed);
  // The type of error tells the two fits apart: a receiver fit on the absent stream would have
  // returned ImuMountMissingStream.
  ASSERT_TRUE(std::holds_alternative<ImuMountMessage>(failed.error())) << to_string(failed.error());

  // The pinky's stream is the fifth: with four recorded its receiver fit has an empty stream.
  const Recording rx = rx_recording(three_axis(), 20);
  const auto four = share(std::vector<std::vector<EmfOrientationSample>>(4, rx.emf[0]));
  // This job gets the full protocol, because the finger fit must succeed before the receiver fit
  // is reached. Had the job picked one of the four recorded streams, its 20 frames would have led
  // to a different error.
  const ImuMountJobResult pinky = imu_mount_run_job({ImuMountFingerJob{4}, share(finger.samples), four, 1, 0.4});
  ASSERT_FALSE(pinky);
  EXPECT_EQ(pinky.error(), ImuMountError(ImuMountMissingStream{"emf"}));

  // The palm job leaves the thumb's stream out: one of another length would fail the fit.
  Recording palm = palm_recording(three_axis(), 600);
  palm.emf[0].resize(3);
  const ImuMountJobResult p = imu_mount_run_job({ImuMountPalmJob{}, share(palm.imu), share(palm.emf), 1, 0.4});
  ASSERT_TRUE(p) << to_string(p.error());
  const auto* calib = std::get_if<PalmMountCalib>(&*p);
  ASSERT_NE(calib, nullptr);
  // Four entries, not five, confirm that the thumb's shortened stream was dropped before the fit
  // compared the lengths.
  EXPECT_EQ(calib->used_per_finger.size(), 4u);
  EXPECT_LT(angle_deg(to_mat(calib->rotation), kPalmMount), 0.5);
}

}  // namespace
}  // namespace zarn::sdk::algorithms
