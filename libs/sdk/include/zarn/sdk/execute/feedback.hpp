#pragma once
// Executor feedback events and their readers. An event is a TypedFieldMap named after the operation that sends it,
// with "state", "step_index", "step_total", "step_name" and the fields of its state; the firmware executors send
// "state", "percent" and "message" as u8, u8 and String. Events reach the caller's hook synchronously, in order,
// on the executor's task.
//
//   auto view = parse_calibrate_feedback(event);   // the typed reading of a calibration event
//   if (view.state == "collecting") draw(view.progress, view.hints);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk {

using ExecutorFeedback = TypedFieldMap;

// The caller's feedback hook; null when none is set. It must return quickly and be callable from any thread.
using FeedbackFn = std::function<void(ExecutorFeedback)>;
using FeedbackHook = std::shared_ptr<const FeedbackFn>;

// One member of a diagnostic metric: whether the object has it, and its value when it is of the expected JSON type.
template <class T>
struct DiagMember {
  bool present = false;
  std::optional<T> value;
  bool operator==(const DiagMember&) const = default;
};

// One element of "diag_metrics_json": a pose constraint as the hand-model calibration measured it.
struct DiagMetric {
  DiagMember<std::string> label, finger, finger_b, unit, hint;
  DiagMember<double> value, min, max, error;
  bool operator==(const DiagMetric&) const = default;
};

// Metrics whose "error" is above this count as violated.
inline constexpr double kDiagViolationThreshold = 1e-4;

// The typed reading of a calibration event; a field of another type than expected reads as absent.
struct CalibrateProgressView {
  std::vector<std::string> metrics_raw;  // each element of the metric array as compact JSON text, keys as received
  std::vector<DiagMetric> metrics;       // one per element of metrics_raw
  bool has_metrics = false;              // "diag_metrics_json" was present and parsed as an array
  std::vector<std::string> hints;        // the non-empty hints of violated metrics, in array order
  std::optional<std::uint32_t> step_index, step_total;
  std::optional<std::string> step_name, state;
  float progress = 0;  // feedback_progress
  std::optional<float> hold_elapsed, hold_target, collect_elapsed, collect_target;
  std::optional<std::uint32_t> frames_collected;
  std::optional<bool> variance_ok, constraints_ok;
  std::optional<float> variance, variance_target;
};

// Never fails: metrics that are not a JSON array log a warning and leave the metrics empty.
CalibrateProgressView parse_calibrate_feedback(const ExecutorFeedback& event);

// 1 for "done"; elapsed over target, clamped to [0, 1], for "collecting" (collect_*) and "waiting_stable" (hold_*),
// where a missing elapsed counts 0, a missing target 1 and a target not above 0 gives 0; 0 otherwise.
float feedback_progress(const ExecutorFeedback& event);

// The state of a firmware upgrade or rollback, as the u8 "state" of its events carries it.
enum class UpgradeState : std::uint8_t {
  Preparing = 0,
  Transferring = 1,
  Writing = 2,
  Verifying = 3,
  WaitingForReboot = 4,
  Done = 5,
  Stabilising = 6,
};

// "state" as an UpgradeState (none from 7 on), "percent" and "message".
std::optional<UpgradeState> feedback_upgrade_state(const ExecutorFeedback& event);
std::optional<std::uint8_t> feedback_percent(const ExecutorFeedback& event);
std::optional<std::string> feedback_message(const ExecutorFeedback& event);

// One progress step of the upgrade engine.
struct UpgradeProgress {
  std::string message;
  std::uint8_t state = 0;  // the upgrade state code
  std::uint8_t percent = 0;
};
using UpgradeProgressCallback = std::function<void(const UpgradeProgress&)>;

// Each report becomes an event named "upgrade" (or "rollback") with the u8 "state", u8 "percent" and String
// "message"; without a hook reports are dropped.
UpgradeProgressCallback upgrade_progress_adapter(FeedbackHook hook);
UpgradeProgressCallback rollback_progress_adapter(FeedbackHook hook);

}  // namespace zarn::sdk
