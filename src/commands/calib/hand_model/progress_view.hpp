#pragma once
// What the human output of `calib hand-model` shows of one feedback event: the
// step, the pose's title and instruction, the fraction of the pose done, its
// timer, the advice lines and the metric rows. Built once per event and drawn
// by the live display or the linear lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/style.hpp"
#include "report/hand_model.hpp"
#include "zarn/sdk/execute/feedback.hpp"

namespace zarn::cli::calib::hand_model {

// Where the human output goes, and so whose colour switch its styles follow.
inline constexpr console::Stream kStderr = console::Stream::Stderr;

// The phases the display tells apart.
inline constexpr std::uint8_t kPhaseOther = 0;
inline constexpr std::uint8_t kPhaseWaitingMovement = 1;
inline constexpr std::uint8_t kPhaseDone = 2;

struct PoseTimer {
  float elapsed = 0;
  float total = 0;
  bool operator==(const PoseTimer&) const = default;
};

struct MetricRow {
  bool ok = false;   // the metric is inside its target
  std::string text;  // styled as a whole for stderr
  bool operator==(const MetricRow&) const = default;
};

struct HandModelProgressView {
  std::optional<std::uint32_t> step;  // 1-based
  std::uint32_t total = 0;
  std::uint32_t completed = 0;
  bool last_step = false;
  std::string pose_name;
  std::string title;
  std::string instruction;
  std::string state;
  std::uint8_t phase = kPhaseOther;
  float fraction = 0;      // of the current pose, in [0, 1]
  float raw_progress = 0;  // the event's progress, clamped to [0, 1]
  std::optional<PoseTimer> timer;
  std::vector<std::string> advice;
  std::vector<MetricRow> metric_rows;
  bool solver_phase = false;  // the last pose's "done": the optimiser runs next
};

HandModelProgressView progress_view_from_feedback(const sdk::CalibrateProgressView& feedback);

// "{step}/{total}"; "-" for a step the event did not name.
std::string step_of_total(const HandModelProgressView& view);

// The title and instruction of a pose; an unknown name gets its words
// capitalised and a generic instruction.
std::string pose_title(std::string_view step_name);
std::string pose_instruction(std::string_view step_name);

// "Hold still", ... and, with a timer, " · {elapsed:.1}/{total:.1}s".
std::string progress_state_label(std::string_view state, const std::optional<PoseTimer>& timer);

// The lines that tell the wearer what to correct, in display order.
std::vector<std::string> advice_lines(const sdk::CalibrateProgressView& feedback);

// A number with no decimals from a magnitude of 100 on, else one; "-" when
// missing.
std::string format_metric_value(std::optional<double> value);
MetricRow format_metric_row(const sdk::DiagMetric& metric);

// The last pose's "done" event: the optimiser runs next.
bool is_solver_phase(const sdk::CalibrateProgressView& feedback);

// The JSON Lines record of one event.
report::calibration::ProgressEvent progress_event_from_feedback(const report::calibration::DeviceIdentity& device,
                                                                const report::calibration::UserIdentity& user,
                                                                const sdk::CalibrateProgressView& feedback);

}  // namespace zarn::cli::calib::hand_model
