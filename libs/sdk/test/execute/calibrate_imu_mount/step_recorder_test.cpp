// The step recorder fed sample by sample: the rest detector, the event throttles, the completion rules of a finger
// and of the palm, the time-jump reset, the EMF pre-roll and the order of what it hands to the solver.
#include "execute/executors/calibrate_imu_mount/step_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zarn::sdk::calibrate_imu_mount {
namespace {

using algorithms::ImuMotionPhase;
using algorithms::ImuMountProgress;
using algorithms::ImuMountSample;

constexpr double kDt = 1.0 / 128;  // exact in binary, so sums of steps land on the targets
const ImuMountStep kIndex{1, "index"};
// A step without a finger number is the palm's.
const ImuMountStep kPalm{std::nullopt, "palm"};

ImuMountSample sample(double t, double w = 0) { return {t, {w, 0, 0}, {0, 0, 9.81}}; }

core::schemas::EmfPoseArray emf_frame(double t, std::size_t poses = 5) {
  core::schemas::EmfPoseArray f;
  f.header.timestamp_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  for (std::size_t k = 0; k < poses; ++k) {
    core::schemas::EmfPose p;
    // Each pose carries its own index in z, so pose 3 reads 0.3 and a test can tell which sensor a
    // stored frame came from.
    p.pose.orientation = {0, 0, static_cast<float>(k) * 0.1f, 1};
    p.confidence = 0.9f;
    f.poses.push_back(p);
  }
  return f;
}

// Ignores the samples, so completion hangs on the given figures alone and not on the motion fed
// in.
ImuMountStatistics fixed(ImuMountProgress p) {
  return [p](std::span<const ImuMountSample>) { return p; };
}

ImuMountProgress progress(std::vector<double> sweeps, double trailing, std::size_t count = SIZE_MAX) {
  ImuMountProgress p;
  for (double s : sweeps) p.phases.push_back({0, 0, s});
  // SIZE_MAX means "as many as there are sweeps". A separate count lets a test claim more phases
  // than it lists angles for.
  p.phase_count = count == SIZE_MAX ? sweeps.size() : count;
  for (double s : sweeps) p.swept_deg += s;
  p.trailing_rest_s = trailing;
  return p;
}

// Feeds samples from `from` for `seconds` at angular speed w; the updates in order.
std::vector<StepUpdate> feed(StepRecorder& r, double from, double seconds, double w = 0) {
  // Update i belongs to the sample at from + i * kDt; the tests turn indices back into times this
  // way.
  std::vector<StepUpdate> out;
  const auto n = static_cast<int>(std::llround(seconds / kDt));
  for (int i = 0; i < n; ++i) out.push_back(r.add_imu(sample(from + i * kDt, w)));
  return out;
}

TEST(ImuMountStepRecorder, RecordingStartsAtTheRestsStartOnceTheRestTargetIsHeld) {
  StepRecorder r(kIndex, fixed({}));
  for (const auto& u : feed(r, 1.0, 1.0, 0.5)) EXPECT_FALSE(u.recording);  // moving
  const auto rest = feed(r, 2.0, 3.5);
  // The 0.25 s window still holds moving samples as the hand stops: the rest starts once their mean is below 0.2,
  // when fewer than two fifths of the window moved.
  std::optional<std::size_t> started;
  // Exactly one update may carry recording figures: it comes near 5.15 s, and the next evaluation,
  // half a second later, falls after the feed's end at 5.5 s.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i].recording) {
      EXPECT_FALSE(started) << i;
      started = i;
    }
  }
  ASSERT_TRUE(started);
  const double at = 2.0 + static_cast<double>(*started) * kDt;
  // At 0.5 the mean drops below 0.2 once less than 0.1 s of motion is left in the window, about
  // 0.15 s after the stop. The rest thus starts near 2.15 s and is 3 s old near 5.15 s.
  EXPECT_GT(at, 5.0 + 0.1);
  EXPECT_LT(at, 5.0 + 0.25);
  const auto& first = *rest[*started].recording;
  EXPECT_GE(first.trailing_rest_s, 3.0);
  EXPECT_LT(first.trailing_rest_s, 3.0 + kDt);
  EXPECT_EQ(first.phases, 0u);
  EXPECT_EQ(first.elapsed_s, 0.0);
  EXPECT_TRUE(r.recording());
  // The rest's samples open the recording.
  const auto rec = std::move(r).take();
  EXPECT_NEAR(rec.imu.front().t, at - first.trailing_rest_s, 1e-9);
}

TEST(ImuMountStepRecorder, ARestThatBreaksStartsAgainAndThePalmNeedsTwoSeconds) {
  StepRecorder finger(kIndex, fixed({}));
  feed(finger, 1.0, 2.5);
  feed(finger, 3.5, 0.3, 1.0);  // the wearer moves: the rest and its samples go
  // At speed 1.0 the window must be down to a fifth of motion, so the new rest starts near 4.0 s
  // and recording near 7.0 s. The feed ends at 7.3 s, before a second evaluation.
  const auto again = feed(finger, 3.8, 3.5);
  std::size_t started = 0;
  for (const auto& u : again) started += u.recording.has_value();
  EXPECT_EQ(started, 1u);
  // Fails if the 2.5 s of the broken rest were still held, as the new rest alone brings about 3.3
  // s.
  EXPECT_LT(finger.imu_frames() * kDt, 3.5);

  StepRecorder palm(kPalm, fixed({}));
  // The sample at 3.0 s, two seconds after the first, is the last but one; the extra sample leaves
  // room for a start one step late.
  const auto u = feed(palm, 1.0, 2.0 + 2 * kDt);
  EXPECT_TRUE(u.back().recording || u[u.size() - 2].recording);
}

TEST(ImuMountStepRecorder, RestEventsComeEveryThreeTenthsAndEvaluationsEveryHalfSecond) {
  StepRecorder r(kIndex, fixed(progress({}, 0)));
  // The speed of 0.5 keeps the rest from ever holding, so only waiting events come. 0.3 s is 38.4
  // samples, so an event falls on every 39th, 0.3047 s apart, which makes nine in this feed.
  const auto resting = feed(r, 1.0, 3.0 - kDt, 0.5);
  std::vector<double> rest_times;
  for (std::size_t i = 0; i < resting.size(); ++i) {
    if (resting[i].rest_elapsed_s) rest_times.push_back(1.0 + static_cast<double>(i) * kDt);
  }
  ASSERT_GE(rest_times.size(), 8u);
  for (std::size_t i = 1; i < rest_times.size(); ++i) {
    EXPECT_GE(rest_times[i] - rest_times[i - 1], 0.3 - 1e-9);
    EXPECT_LT(rest_times[i] - rest_times[i - 1], 0.3 + kDt);
  }
  EXPECT_GE(rest_times.front() - 1.0, 0.3 - 1e-9);  // the attempt's own first event counts

  feed(r, 4.0, 3.5);  // rest, then recording
  ASSERT_TRUE(r.recording());
  const auto recording = feed(r, 7.5, 2.0);
  std::size_t evaluations = 0;
  for (const auto& u : recording) evaluations += u.recording.has_value();
  // Half a second is exactly 64 samples, so 256 samples hold four evaluations wherever the last
  // one before them fell.
  EXPECT_EQ(evaluations, 4u);
}

struct CompletionCase {
  const char* what;
  bool palm;
  ImuMountProgress progress;
  bool complete;
  // The total the event should report. It differs from the statistics' own sum only when that is
  // negative: -80 and 50 give -30, reported as 0.
  double swept_deg;
};

TEST(ImuMountStepRecorder, CompletionRulesOfAFingerAndOfThePalm) {
  // The limits themselves pass: 50 deg in a finger's second phase, 400 deg in total for the palm,
  // 2 s of trailing rest for both. A finger's total does not help it, as the single phase of 200
  // deg shows. The row with two phases counted but one angle listed guards against reading a
  // second angle that is not there.
  const CompletionCase cases[] = {
      {"two phases, the second 50 deg, 2 s of rest", false, progress({80, 50}, 2.0), true, 130},
      {"the second phase 49.9 deg", false, progress({80, 49.9}, 2.5), false, 129.9},
      {"1.9 s of trailing rest", false, progress({80, 60}, 1.9), false, 140},
      {"one phase", false, progress({200}, 3.0), false, 200},
      {"two phases counted, one angle", false, progress({200}, 3.0, 2), false, 200},
      {"angles that sum below 0", false, progress({-80, 50}, 1.0), false, 0},
      {"the palm's 400 deg", true, progress({150, 250}, 2.0), true, 400},
      {"the palm's 399 deg", true, progress({399}, 2.0), false, 399},
      {"the palm's rest short", true, progress({900}, 1.5), false, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepRecorder r(c.palm ? kPalm : kIndex, fixed(c.progress));
    // The extra step includes the sample at 4.0 s, where the rest is exactly 3 s old and recording
    // starts.
    feed(r, 1.0, 3.0 + kDt);
    ASSERT_TRUE(r.recording());
    const auto u = feed(r, 4.0 + kDt, 0.5 + kDt);
    // The evaluation due at 4.5 s is the last but one of these updates; the feed runs one sample
    // longer in case it comes a step late.
    const auto& last = u.back().recording ? u.back() : u[u.size() - 2];
    ASSERT_TRUE(last.recording);
    EXPECT_EQ(last.complete, c.complete);
    EXPECT_DOUBLE_EQ(last.recording->swept_deg, c.swept_deg);
    EXPECT_EQ(last.recording->phases, c.progress.phase_count);
  }
}

TEST(ImuMountStepRecorder, ATimeJumpResetsTheStepAndTimesNotAboveZeroAreIgnored) {
  StepRecorder r(kIndex, fixed({}));
  feed(r, 1.0, 3.0 + kDt);
  ASSERT_TRUE(r.recording());
  r.add_emf(emf_frame(4.5));
  // Were these taken, the speed of 50 would count as motion and the step back from 4.0 s as a
  // jump. Since they are skipped, the jump below is measured from 4.0 s and comes to 6.1 s.
  EXPECT_FALSE(r.add_imu(sample(0.0, 50)).time_jump_s);
  EXPECT_FALSE(r.add_imu(sample(-1.0, 50)).time_jump_s);
  const auto jump = r.add_imu(sample(10.1));
  ASSERT_TRUE(jump.time_jump_s);
  EXPECT_NEAR(*jump.time_jump_s, 10.1 - (4.0 + kDt - kDt), 0.02);
  EXPECT_FALSE(r.recording());
  // Ends at 13.1 s, three seconds after the jump's sample, so recording starts only if that sample
  // itself opens the new rest.
  const auto after = feed(r, 10.1 + kDt, 3.0);
  for (const auto& u : after) EXPECT_FALSE(u.time_jump_s);
  ASSERT_TRUE(r.recording());
  const auto rec = std::move(r).take();
  EXPECT_GE(rec.imu.front().t, 10.1);
  // The EMF frame at 4.5 s belonged to the dropped recording and must go with it.
  EXPECT_TRUE(rec.emf[0].empty());
}

TEST(ImuMountStepRecorder, ThePreRollKeepsTheLast600FramesFromTheRestsStart) {
  StepRecorder r(kIndex, fixed({}));
  // 700 frames before the rest: none is as late as the rest's start.
  for (int i = 0; i < 700; ++i) r.add_emf(emf_frame(0.001 + i * 0.001));
  feed(r, 1.0, 0.5, 1.0);
  feed(r, 1.5, 0.5);
  for (int i = 0; i < 100; ++i) r.add_emf(emf_frame(2.0 + i * 0.01));  // during the rest
  feed(r, 2.0, 3.0);
  ASSERT_TRUE(r.recording());
  // The sixth pose has no stream to go to, and the NaN confidence takes this frame out of stream 2
  // alone.
  core::schemas::EmfPoseArray bad = emf_frame(4.6, 6);
  bad.poses[2].confidence = NAN;
  r.add_emf(bad);
  r.add_emf(emf_frame(4.55));  // late
  r.add_emf(emf_frame(4.55));  // and twice
  const auto rec = std::move(r).take();
  ASSERT_EQ(rec.emf.size(), 5u);
  // The 100 frames from the rest, the one at 4.6 s and a single one at 4.55 s. The early frames
  // end at 0.7 s, before the rest starts near 1.7 s, so those still in the pre-roll are dropped.
  EXPECT_EQ(rec.emf[0].size(), 102u);
  EXPECT_EQ(rec.emf[2].size(), 101u);
  EXPECT_GE(rec.emf[0].front().t, rec.imu.front().t);
  for (const auto& stream : rec.emf) {
    for (std::size_t i = 1; i < stream.size(); ++i) EXPECT_LT(stream[i - 1].t, stream[i].t);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(rec.emf[3][0].quat_xyzw[2]), 0.3f);
}

TEST(ImuMountStepRecorder, IMUSamplesReachTheSolverInTimeOrderOncePerTime) {
  StepRecorder r(kIndex, fixed({}));
  feed(r, 1.0, 3.0 + kDt);
  ASSERT_TRUE(r.recording());
  const std::size_t n = r.imu_frames();
  r.add_imu(sample(4.5));
  r.add_imu(sample(4.25));
  r.add_imu(sample(4.5));
  const auto rec = std::move(r).take();
  // Of the three samples added, the second 4.5 s is a repeat; 4.25 s arrives late and has to be
  // sorted in before 4.5 s.
  EXPECT_EQ(rec.imu.size(), n + 2);
  for (std::size_t i = 1; i < rec.imu.size(); ++i) EXPECT_LT(rec.imu[i - 1].t, rec.imu[i].t);
}

}  // namespace
}  // namespace zarn::sdk::calibrate_imu_mount
