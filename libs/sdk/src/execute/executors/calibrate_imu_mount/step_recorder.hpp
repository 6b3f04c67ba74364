#pragma once
// One attempt of one step, fed with samples: the rest detector while the wearer is asked to rest, then the
// recording of the IMU and the EMF poses until the motion is complete. A plain value: tests drive it without a
// runtime, and every time it reads is a sample's own (seconds on the device's clock).
//
//   StepRecorder r(step, statistics);
//   auto u = r.add_imu(sample);             // what the executor reports now; u.complete ends the attempt
//   r.add_emf(frame);
//   ImuMountRecording rec = std::move(r).take();

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/kf_calib.hpp"
#include "execute/executors/calibrate_imu_mount/params.hpp"
#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::calibrate_imu_mount {

// The recording statistics the completion rules read (imu_mount_progress, or a test's stub).
using ImuMountStatistics = std::function<algorithms::ImuMountProgress(std::span<const algorithms::ImuMountSample>)>;

inline constexpr double kRestWindowS = 0.25;
inline constexpr double kRestThreshold = 0.2;  // mean angular-velocity magnitude, the unit of the IMU topic
inline constexpr double kTimeJumpS = 5.0;
inline constexpr double kRestEventIntervalS = 0.3;
inline constexpr double kEvaluationIntervalS = 0.5;
inline constexpr double kTrailingRestS = 2.0;
inline constexpr double kPalmSweepDeg = 400;
inline constexpr double kSecondPhaseDeg = 50;
inline constexpr std::size_t kEmfPreRollFrames = 600;
inline constexpr std::size_t kEmfPoses = 5;

// What a step hands to the solver: its IMU's samples and one EMF stream per finger, each in time order.
struct ImuMountRecording {
  std::vector<algorithms::ImuMountSample> imu;
  std::vector<std::vector<algorithms::EmfOrientationSample>> emf = std::vector<std::vector<algorithms::EmfOrientationSample>>(kEmfPoses);
};

struct RecordingProgress {
  double elapsed_s = 0;
  std::uint32_t phases = 0;
  double swept_deg = 0;
  double trailing_rest_s = 0;
  friend bool operator==(const RecordingProgress&, const RecordingProgress&) = default;
};

// What one IMU sample changed.
struct StepUpdate {
  std::optional<double> time_jump_s;           // the step went back to resting
  std::optional<double> rest_elapsed_s;        // a "waiting_rest" event is due
  std::optional<RecordingProgress> recording;  // a "recording" event is due (the first one as it starts)
  bool complete = false;
};

// The time of an IMU or EMF frame: its header's microseconds as seconds.
double frame_seconds(const core::schemas::FrameHeader& h);
// The sample of an IMU frame: its time, angular velocity and acceleration.
algorithms::ImuMountSample imu_sample(const core::schemas::ImuData& frame);

class StepRecorder {
 public:
  StepRecorder(ImuMountStep step, ImuMountStatistics statistics);

  // Samples with a time not greater than 0 are ignored.
  StepUpdate add_imu(const algorithms::ImuMountSample& s);
  void add_emf(const core::schemas::EmfPoseArray& frame);

  bool recording() const { return recording_start_.has_value(); }
  std::size_t imu_frames() const { return rec_.imu.size(); }
  ImuMountRecording take() && { return std::move(rec_); }

 private:
  void reset();
  RecordingProgress start_recording(double now, double rest_s);
  RecordingProgress evaluate(bool& complete) const;
  void add_emf_poses(double t, const core::schemas::EmfPoseArray& frame);

  ImuMountStep step_;
  ImuMountStatistics statistics_;

  std::optional<double> previous_t_;
  double newest_t_ = 0;
  // The rest detector: (time, magnitude) of the last kRestWindowS, and the samples of the current rest.
  std::deque<std::pair<double, double>> window_;
  double window_sum_ = 0;
  std::optional<double> rest_start_;
  std::vector<algorithms::ImuMountSample> rest_samples_;
  std::optional<double> last_rest_event_t_;
  std::deque<core::schemas::EmfPoseArray> pre_roll_;

  std::optional<double> recording_start_;
  double last_evaluation_t_ = 0;
  ImuMountRecording rec_;
};

}  // namespace zarn::sdk::calibrate_imu_mount
