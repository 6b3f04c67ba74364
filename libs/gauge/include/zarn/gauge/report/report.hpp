#pragma once
// The engineers' Markdown report of a calibration: the weights and which term applies to which
// pose, each term's and finger's share of every pose's cost, an IK cross-check of the calibrated
// URDF, and every hand parameter before and after the fit. Written only when GAUGE_REPORT_DIR is
// set and not empty.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zarn/gauge/algo/cost.hpp"
#include "zarn/gauge/error.hpp"
#include "zarn/gauge/report/evaluation.hpp"

namespace zarn::gauge {

struct SigmaRow {
  std::string name, unit, purpose;
  double sigma = 0.0;
};

struct CostRow {
  std::string label;
  std::string residual;  // already formatted
  double cost = 0.0;
  double share = 0.0;    // percent of the pose total
};

struct FingerRow {
  std::string finger;
  double position_error_mm = 0.0;
  double rotation_error_deg = 0.0;
  double position_cost = 0.0;
  double rotation_cost = 0.0;
  double share = 0.0;
};

struct PoseBlock {
  std::string pose;
  std::vector<CostRow> rows;
  std::vector<FingerRow> fingers;
  double total = 0.0;
};

struct GlobalRow {
  std::string name;
  double value = 0.0;
};

struct IkFingerLine {
  std::string finger;
  double confidence = 0.0;
  double position_error_mm = 0.0;
  double rotation_error_deg = 0.0;
  bool hyperextended = false;
  std::vector<double> theta_deg;
};

struct IkPoseBlock {
  std::string pose;
  std::array<IkFingerLine, kFingerCount> fingers;
  double mean_confidence = 0.0;
  double min_confidence = 0.0;
  std::string min_finger;
  double mean_position_error_mm = 0.0;
  double mean_rotation_error_deg = 0.0;
};

// The IK cross-check: one block per pose, or the text of the failure that stopped it.
using IkCheck = std::variant<std::vector<IkPoseBlock>, std::string>;

struct HandModelRow {
  std::string name, unit;
  double initial = 0.0;
  double optimized = 0.0;
};

struct CalibrationReport {
  std::string timestamp;  // local time, "%Y-%m-%d %H:%M:%S"
  std::string hand_side;  // "left" or "right"
  std::vector<SigmaRow> sigmas;
  bool legacy_meta_ratio = false;
  std::vector<PoseBlock> poses;
  std::vector<GlobalRow> globals;
  double grand_total = 0.0;
  IkCheck ik;
  std::vector<HandModelRow> model_rows;
};

// GAUGE_REPORT_DIR when set and not empty.
std::optional<std::filesystem::path> report_directory();

// `urdf` is the calibrated text as the calibration returns it; `tx_urdf_path` the transmitter-base
// file it wrote for its own kinematics.
std::expected<CalibrationReport, Error> build_calibration_report(
    const HandModel& initial, const HandModel& optimized, std::span<const CalibPose> poses,
    std::span<const std::vector<double>> joint_vectors, const CostSigmas& sigmas, const JointLimits& limits,
    std::string_view urdf, const std::filesystem::path& tx_urdf_path);

// The IK cross-check of Section 3 on its own.
IkCheck ik_cross_check(std::string_view urdf, const HandModel& optimized, std::span<const CalibPose> poses,
                       const CostSigmas& sigmas, const JointLimits& limits);

std::string render_calibration_report(const CalibrationReport& report);
std::string render_ik_section(const IkCheck& check);

// "<side>_<YYYY-MM-DD-HHMMSS>".
std::string report_file_name(const CalibrationReport& report);
// Writes "<stem>.md" in the directory (created if missing). A report of the same side in the same
// second gets "<stem>_1.md", "<stem>_2.md", ... so none is overwritten. Returns the file's path.
std::expected<std::filesystem::path, Error> write_calibration_report(const CalibrationReport& report,
                                                                     const std::filesystem::path& directory);

}  // namespace zarn::gauge
