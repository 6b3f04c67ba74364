#pragma once
// The hand-model calibration entry: the receiver-coil poses recorded for the guided calibration
// poses are averaged, the user's HandModel and every pose's joint angles are fitted, and the fitted
// hand comes back as URDF text with a quality grade. Synchronous and CPU-bound; diagnostics go to
// standard error, and with GAUGE_REPORT_DIR set a Markdown report is written there.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/gauge/algo/calibration/parameters.hpp"
#include "zarn/gauge/algo/calibration/uncertainty.hpp"
#include "zarn/gauge/api/solve_ik.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/gauge/error.hpp"
#include "zarn/gauge/report/evaluation.hpp"

namespace zarn::gauge {

// One finger's sample of a recorded frame: the coil pose as the glove measured it.
struct CalibrationSample {
  FingertipTarget target;
  float extra = 0.0f;  // carried by the recording, not read by the calibration
};

struct CalibrationFrame {
  std::vector<CalibrationSample> fingers;  // thumb first; five expected
};

// SDK pose name -> the frames recorded for it.
using CalibrationObservations = std::map<std::string, std::vector<CalibrationFrame>>;

// The (SDK name, library name) pairs of the poses the calibration needs, in order.
std::vector<std::pair<std::string, std::string>> required_poses();

struct QualitySummary {
  std::string quality_grade;  // "A" to "D"
  std::vector<PoseEvaluation> evaluations;
  double score = 0.0;
  double position_rms_mm = 0.0;
  double rotation_rms_deg = 0.0;
  std::uint64_t hyperext_joints = 0;
};

QualitySummary grade_quality(std::vector<PoseEvaluation> evaluations);

// The widest spread of a fitted joint origin (mm, one standard deviation) and its joint. A diagnostic beside the
// grade: the residuals cannot see how far an origin may be from the hand where the poses leave it to the shape
// priors, and this says how far; it never changes the letter.
struct OriginSpreadSummary {
  double widest_mm = 0.0;
  std::string joint;
};

// The summary of an estimate, or none when it failed; either way its one line goes to standard error.
std::optional<OriginSpreadSummary> summarize_origin_spread(const std::expected<OriginUncertainty, Error>& estimate);

struct CalibrationOutput {
  std::string urdf;     // wrist-base, robot "right_hand" (or mirrored to "left_hand")
  std::string tx_urdf;  // the same hand rooted at the transmitter
  QualitySummary quality;
  std::optional<OriginSpreadSummary> origin_spread;  // none when the estimate failed
  std::vector<BoundHit> bound_hits;
  std::array<double, 6> emf_base{};  // transmitter in the hand frame: x, y, z mm, roll, pitch, yaw rad
  std::array<std::array<double, 3>, kFingerCount> coil_offsets{};  // fitted emf_rx_pos, mm
};

class CalibrateError {
 public:
  enum class Kind : std::uint8_t { MissingPose, NoFrames, FingerCount, Config, Io, UrdfReroot, UrdfMirror, UrdfGeneration };

  static CalibrateError missing_pose(std::string pose) { return {Kind::MissingPose, std::move(pose)}; }
  static CalibrateError no_frames(std::string pose) { return {Kind::NoFrames, std::move(pose)}; }
  static CalibrateError finger_count(std::string pose, std::size_t frame, std::size_t found);
  static CalibrateError config(std::string context, Error cause) { return {Kind::Config, std::move(context), std::move(cause)}; }
  static CalibrateError io(std::string context, Error cause) { return {Kind::Io, std::move(context), std::move(cause)}; }
  static CalibrateError urdf_reroot(const RerootError& e) { return {Kind::UrdfReroot, {}, e.to_error()}; }
  static CalibrateError urdf_mirror(Error e) { return {Kind::UrdfMirror, {}, std::move(e)}; }
  static CalibrateError urdf_generation(std::string message) { return {Kind::UrdfGeneration, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // "missing required pose: {}", "pose '{}' has no frames", "pose '{}' frame {}: expected 5 fingers,
  // got {}", "config error during {}", "io error during {}", "urdf reroot failed", "urdf y-mirror
  // failed", "urdf generation failed: {}".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const Error* source() const { return source_ ? &*source_ : nullptr; }
  [[nodiscard]] Error to_error() const { return source_ ? Error(message(), *source_) : Error(message()); }

 private:
  CalibrateError(Kind kind, std::string detail, std::optional<Error> source = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), source_(std::move(source)) {}

  Kind kind_;
  std::string detail_;
  std::optional<Error> source_;
};

std::expected<CalibrationOutput, CalibrateError> calibrate_hand(CalibrationObservations observations, bool is_left,
                                                                bool skeleton_variant);

}  // namespace zarn::gauge
