/*
 * IMU samples drive a step through two stages: waiting until the mean rotation rate has stayed low
 * long enough, then recording until the motion statistics say that the step is complete. EMF
 * frames never change the stage; they wait in a bounded queue during the rest and go straight into
 * the recording afterwards. The rest that opened the recording is kept as its beginning. A large
 * jump in IMU time throws everything away and returns to the first stage.
 */
#include "execute/executors/calibrate_imu_mount/step_recorder.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::sdk::calibrate_imu_mount {
namespace {

using algorithms::EmfOrientationSample;
using algorithms::ImuMountSample;

// The simulator and the hub may hand a frame over twice or a moment late, and the fits refuse samples out of
// order: each list is kept in time order with one sample per time.
template <class Sample>
void insert_in_order(std::vector<Sample>& list, Sample s) {
  // The usual case appends without a search. An equal time does not pass this test and is dealt
  // with below.
  if (list.empty() || s.t > list.back().t) {
    list.push_back(std::move(s));
    return;
  }
  const auto at = std::ranges::lower_bound(list, s.t, {}, &Sample::t);
  // The first sample of a given time is kept. With 1.00 and 1.02 stored, 1.01 goes between them
  // and a second 1.02 is dropped.
  if (at != list.end() && at->t == s.t) return;
  list.insert(at, std::move(s));
}

double magnitude(const algorithms::MountVec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

double frame_seconds(const core::schemas::FrameHeader& h) { return static_cast<double>(h.timestamp_us) * 1e-6; }

ImuMountSample imu_sample(const core::schemas::ImuData& frame) {
  const auto& w = frame.angular_velocity;
  const auto& a = frame.linear_acceleration;
  return {frame_seconds(frame.header), {w.x, w.y, w.z}, {a.x, a.y, a.z}};
}

StepRecorder::StepRecorder(ImuMountStep step, ImuMountStatistics statistics)
    : step_(std::move(step)), statistics_(std::move(statistics)) {}

// Clears all that was gathered but keeps the step and the statistics function, so the recorder can
// start over within the same attempt.
void StepRecorder::reset() {
  previous_t_.reset();
  newest_t_ = 0;
  window_.clear();
  window_sum_ = 0;
  rest_start_.reset();
  rest_samples_.clear();
  last_rest_event_t_.reset();
  pre_roll_.clear();
  recording_start_.reset();
  last_evaluation_t_ = 0;
  rec_ = ImuMountRecording{};
}

StepUpdate StepRecorder::add_imu(const ImuMountSample& s) {
  StepUpdate u;
  // Zero, negative and NaN times are ignored before they can touch any state.
  if (!(s.t > 0)) return u;
  // Measured in both directions, so a clock that falls back also starts the step over. The sample
  // that jumped becomes the first of the new wait.
  if (previous_t_ && std::abs(s.t - *previous_t_) > kTimeJumpS) {
    u.time_jump_s = s.t - *previous_t_;
    reset();
  }
  previous_t_ = s.t;
  // A late sample does not turn time back: the window, the rest and the intervals are all measured
  // from the newest time seen.
  newest_t_ = std::max(newest_t_, s.t);

  if (recording_start_) {
    insert_in_order(rec_.imu, s);
    // The statistics are taken over the whole recording, so they are computed at intervals and not
    // for each sample.
    if (newest_t_ - last_evaluation_t_ >= kEvaluationIntervalS) {
      last_evaluation_t_ = newest_t_;
      u.recording = evaluate(u.complete);
    }
    return u;
  }

  const double w = magnitude(s.gyro);
  window_.emplace_back(s.t, w);
  window_sum_ += w;
  // Keeps the running sum equal to the samples still in the window, so the mean needs no pass over
  // them.
  while (!window_.empty() && window_.front().first < newest_t_ - kRestWindowS) {
    window_sum_ -= window_.front().second;
    window_.pop_front();
  }
  const double mean = window_.empty() ? 0 : window_sum_ / static_cast<double>(window_.size());
  double rest_s = 0;
  if (mean < kRestThreshold) {
    if (!rest_start_) rest_start_ = s.t;
    insert_in_order(rest_samples_, s);
    rest_s = newest_t_ - *rest_start_;
  } else {
    // Motion discards the rest gathered so far; the rest has to be unbroken to reach its target.
    rest_start_.reset();
    rest_samples_.clear();
  }
  // A finger needs 3 s and the palm 2 s. The step cannot complete on this sample, since only
  // evaluate sets that flag.
  if (rest_s >= step_.rest_target_s()) {
    u.recording = start_recording(newest_t_, rest_s);
    return u;
  }
  // The attempt's first event went out as it started; the next is due 0.3 s after its first sample.
  if (!last_rest_event_t_) {
    last_rest_event_t_ = newest_t_;
  } else if (newest_t_ - *last_rest_event_t_ >= kRestEventIntervalS) {
    last_rest_event_t_ = newest_t_;
    u.rest_elapsed_s = rest_s;
  }
  return u;
}

RecordingProgress StepRecorder::start_recording(double now, double rest_s) {
  // The recording begins where the rest began, so later elapsed times include the rest although
  // this first event reports 0.
  recording_start_ = rest_start_;
  last_evaluation_t_ = now;
  rec_.imu = std::move(rest_samples_);
  rest_samples_.clear();
  for (const auto& f : pre_roll_) {
    // Queued EMF frames from before the rest are left out, so both recordings cover the same span.
    if (const double t = frame_seconds(f.header); t >= *recording_start_) add_emf_poses(t, f);
  }
  pre_roll_.clear();
  return {0, 0, 0, rest_s};
}

RecordingProgress StepRecorder::evaluate(bool& complete) const {
  const algorithms::ImuMountProgress p = statistics_(rec_.imu);
  RecordingProgress r;
  r.elapsed_s = newest_t_ - *recording_start_;
  r.phases = static_cast<std::uint32_t>(std::min<std::size_t>(p.phase_count, UINT32_MAX));
  r.trailing_rest_s = p.trailing_rest_s;
  if (step_.is_palm()) {
    r.swept_deg = p.swept_deg;
    complete = p.swept_deg >= kPalmSweepDeg && p.trailing_rest_s >= kTrailingRestS;
  } else {
    // A finger reports the sum of its phases, but completion looks at the second phase alone: a
    // large first sweep cannot make up for a missing second one. Both kinds of step must also end
    // at rest.
    double sum = 0;
    for (const auto& phase : p.phases) sum += phase.sweep_deg;
    r.swept_deg = std::max(sum, 0.0);
    complete = p.phase_count >= 2 && p.phases.size() >= 2 && p.phases[1].sweep_deg >= kSecondPhaseDeg &&
               p.trailing_rest_s >= kTrailingRestS;
  }
  return r;
}

void StepRecorder::add_emf(const core::schemas::EmfPoseArray& frame) {
  if (recording_start_) {
    add_emf_poses(frame_seconds(frame.header), frame);
    return;
  }
  // The start of the rest is not known until the rest is long enough, so recent frames are held
  // back and the oldest dropped once the queue is full.
  pre_roll_.push_back(frame);
  if (pre_roll_.size() > kEmfPreRollFrames) pre_roll_.pop_front();
}

void StepRecorder::add_emf_poses(double t, const core::schemas::EmfPoseArray& frame) {
  // Poses beyond the expected number are ignored, and a shorter frame fills just the first lists.
  const std::size_t n = std::min(frame.poses.size(), kEmfPoses);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& pose = frame.poses[k];
    const auto& q = pose.pose.orientation;
    EmfOrientationSample s{{q.x, q.y, q.z, q.w}, t, pose.confidence};
    // Checked pose by pose, so one bad pose does not cost the frame's others. The lists may
    // therefore differ in length.
    const bool finite = std::ranges::all_of(s.quat_xyzw, [](double x) { return std::isfinite(x); }) &&
                        std::isfinite(s.confidence) && std::isfinite(t);
    if (finite) insert_in_order(rec_.emf[k], s);
  }
}

}  // namespace zarn::sdk::calibrate_imu_mount
