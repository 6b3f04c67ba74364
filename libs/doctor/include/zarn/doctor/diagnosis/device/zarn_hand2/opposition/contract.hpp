#pragma once
// The quality check of a thumb-opposition run: the controller's public observations and the force commands sent
// are accumulated per target finger (1 index ... 4 little) and force stage (2, 4, 6 N), then twelve criteria per
// finger are judged against a threshold profile and gathered into one report. Bookkeeping and arithmetic only.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zarn::doctor::opposition {

inline constexpr std::string_view kQcContractId = "zarn-hand2-opposition-qc/v2";
inline constexpr std::string_view kMotionContractId = "zarn-hand2-opposition/v1";
inline constexpr std::string_view kQcModelId = "hand2-verude-mjcf-baked/v1";
inline constexpr std::size_t kForceStages = 3;
inline constexpr std::array<double, kForceStages> kStageForces{2.0, 4.0, 6.0};

using JointValues = std::array<double, 20>;

struct JointSample {
  JointValues positions{};
  JointValues currents{};
  std::array<std::uint32_t, 20> status_words{};
  std::uint64_t time_ms = 0;
  std::array<std::uint16_t, 20> error_codes{};
  std::array<bool, 20> online{};
};

struct ApproachMetrics {
  double position_error = 0;
  double normal_dot = 0;
  double axis_alignment = 0;
};

struct OppositionObservation {
  std::optional<double> force_target;
  std::optional<JointValues> expected_direction;
  JointSample sample;
  std::uint8_t finger = 0;
  ApproachMetrics approach;
  bool lead_saturated = false;
  std::uint8_t stage_state = 0;  // 1 force stages started, 2 holding a stage force
  std::uint8_t phase = 0;        // 4 force stages, 5 release
};

struct QcThresholds {
  std::string profile_id = "zarn-hand2-opposition/default/v1";
  double approach_error_max = 0.012;
  double approach_normal_dot_max = -0.05;
  double compression_alignment_min = 0.2;
  double current_step_min = 0.05;
  double inactive_ratio_max = 1.2;
  double plateau_max = 0.03;
  double release_ratio_max = 0.8;
  std::uint64_t settle_time_ms = 300;
  std::uint64_t plateau_window_ms = 300;
};
QcThresholds default_qc_thresholds();
inline QcThresholds default_opposition_params() { return default_qc_thresholds(); }

struct WindowSample {
  std::uint64_t time_ms = 0;
  JointValues positions{};
};

struct StageStats {
  std::vector<WindowSample> window;
  std::uint64_t count = 0;
  double thumb_sum = 0;
  double finger_sum = 0;
  double inactive_sum = 0;
  bool all_online = false;
  bool blocking_error = false;
  bool invalid = false;
};

struct FingerQc {
  std::optional<ApproachMetrics> approach;
  std::optional<JointValues> expected_direction;
  std::array<StageStats, kForceStages> stages;
  StageStats release;
  bool reached = false;
  bool stages_started = false;
  bool approach_captured = false;
  bool lead_saturated = false;
};

// The run's record: four finger slots, the finger x stage command table, the side byte, the flags the run sets and
// the instant it started.
struct OppositionQcState {
  std::array<FingerQc, 4> fingers;
  std::array<std::array<bool, kForceStages>, 4> commands{};
  bool unexpected_command = false;
  bool invalid_observation = false;
  std::uint8_t side = 0;
  bool sequence_completed = false;
  bool clean_finish = false;
  std::chrono::steady_clock::time_point start{};
};

struct QcCriterion {
  std::string_view name;
  bool passed = false;
};

struct StageResult {
  std::optional<double> thumb_mean;
  std::optional<double> finger_mean;
  std::optional<double> inactive_mean;
  std::optional<double> plateau;
  std::uint64_t count = 0;
  std::uint8_t validity = 2;  // 0 valid, 1 invalid, 2 no samples
  double force_n = 0;
};

struct FingerQcResult {
  std::vector<QcCriterion> criteria;
  std::vector<std::string_view> failed;
  std::array<StageResult, kForceStages> stages;
  std::uint8_t finger = 0;
  std::uint64_t release_count = 0;
  std::uint8_t verdict = 2;  // 0 pass, 1 fail, 2 indeterminate
};

// What the item knows of the device and the controller, carried into the report as given.
struct QcRunInfo {
  std::string device;
  std::string controller;
};

struct OppositionQcReport {
  std::optional<std::uint64_t> first_time_ms;
  std::optional<std::uint64_t> last_time_ms;
  std::array<FingerQcResult, 4> fingers;
  std::vector<std::string> missing;
  bool has_missing = false;
  QcThresholds thresholds;
  std::string device_type = "zarn_hand_2";
  std::vector<std::string> topics{"joint_states", "joint_diagnostics"};
  QcRunInfo info;
  std::string contract_id{kQcContractId};
  std::string motion_contract_id{kMotionContractId};
  std::string model_id{kQcModelId};
  std::uint8_t side = 0;
  std::uint8_t verdict = 2;
  std::optional<std::uint8_t> reason;
};

OppositionQcState new_qc_state(std::uint8_t side);
// The record a run starts with: zeroed, the side byte kept, stamped with the monotonic clock at the call; the
// second form takes the instant.
OppositionQcState new_thumb_opposition_tracker(std::uint8_t side);
OppositionQcState new_thumb_opposition_tracker(std::uint8_t side, std::chrono::steady_clock::time_point start);
// 0, 1, 2 for a force within 0.01 of 2, 4, 6 N.
std::optional<std::size_t> stage_of_force(double force_n);
void record_stage_command(OppositionQcState& state, std::uint8_t finger, double force_n, bool sent);
void ingest_observation(OppositionQcState& state, const OppositionObservation& observation);
void accumulate_sample(StageStats& stats, std::size_t finger, const JointSample& sample,
                       const std::optional<JointValues>& direction);
std::optional<double> stage_mean(const StageStats& stats, double sum);
std::optional<double> motion_plateau(const StageStats& stats, std::size_t finger, const QcThresholds& thresholds);
bool current_steps_up(const std::array<std::optional<double>, kForceStages>& means, double step);

std::array<FingerQcResult, 4> evaluate_fingers(const OppositionQcState& state, const QcThresholds& thresholds);
OppositionQcReport build_qc_report(const OppositionQcState& state, const QcThresholds& thresholds,
                                   QcRunInfo info = {});
nlohmann::ordered_json to_json(const OppositionQcReport& report);

// The earliest and latest sample time over every window of the run.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sample_stamp_span(
    const OppositionQcState& state);

// The assembled quality input of a run, as the item fills it.
struct OppositionQcInput {
  OppositionQcState state;
  std::string device_type = "zarn_hand_2";
  std::vector<std::string> topics{"joint_states", "joint_diagnostics"};
  QcThresholds thresholds;
  std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> span;
  QcRunInfo info;
  bool sequence_completed = false;
  bool clean_finish = false;
};
OppositionQcReport evaluate_opposition_qc(const OppositionQcInput& input);

// The labels the item reports: a finger's "PASS", "FAIL" or "NOT_RUN"; a stage "COMPLETE" or "NOT_RUN"; the run's
// result kind 0 completed, 1 feedback checks failed, 2 incomplete.
std::string_view finger_result_label(std::uint8_t verdict);
std::string_view stage_label(std::uint8_t validity);
std::uint8_t result_kind(std::uint8_t report_verdict);

}  // namespace zarn::doctor::opposition
