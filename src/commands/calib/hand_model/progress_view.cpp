/*
 * Turns one parsed feedback event into what is shown and recorded of it.
 * progress_view_from_feedback gathers step counts, pose texts, fraction, timer, advice and metric
 * rows into one view, using the smaller formatters for the parts. progress_event_from_feedback
 * takes the same event down a separate path and copies its numbers unrounded into the record.
 * Nothing is remembered from one event to the next, and fields the event lacks fall back to
 * neutral values instead of failing.
 */
#include "commands/calib/hand_model/progress_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <zarn/nlohmann_json.hpp>

#include "console/style.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

struct PoseText {
  std::string_view name, title, instruction;
};

constexpr std::array<PoseText, 8> kPoseTable = {{
    {"flat_open", "Flat open hand", "Straighten all fingers, palm flat, wrist still."},
    {"pinch_index", "Pinch thumb + index", "Touch thumb tip to index fingertip."},
    {"pinch_middle", "Pinch thumb + middle", "Touch thumb tip to middle fingertip."},
    {"pinch_ring", "Pinch thumb + ring", "Touch thumb tip to ring fingertip."},
    {"pinch_pinky", "Pinch thumb + pinky", "Touch thumb tip to pinky fingertip."},
    {"four_finger_bend_90", "Four-finger 90-degree bend", "Bend four fingers about 90 degrees."},
    {"thumb_to_index_dip", "Thumb presses index DIP base", "Press thumb near the index DIP joint base."},
    {"index_to_thumb_emf", "Index points to thumb EMF side", "Point index fingertip toward thumb sensor side."},
}};

// Exact match on the name. The pointer goes into the constant table, so it stays valid for the
// whole run; null makes the callers fall back to generic text.
const PoseText* find_pose(std::string_view name) {
  const auto it = std::ranges::find(kPoseTable, name, &PoseText::name);
  return it == kPoseTable.end() ? nullptr : &*it;
}

// NaN is tested first because std::clamp would hand it back: its comparisons are false for NaN.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// Holding still fills the first half of the pose and collecting the second, so the two join into
// one rising fraction. With p = 0.6, waiting_stable gives 0.3 and collecting gives 0.8. Clamping
// follows the scaling, so a NaN gives 0 in both; an unknown state shows p itself.
float pose_fraction(std::string_view state, float p) {
  if (state == "waiting_movement") return 0;
  if (state == "waiting_stable") return clamp01(p * 0.5f);
  if (state == "collecting") return clamp01(0.5f + p * 0.5f);
  if (state == "done") return 1;
  return clamp01(p);
}

// A metric without an error counts as met, and so does one exactly at the threshold. Advice and
// rows both decide through this test, so they agree on every metric.
bool violated(const sdk::DiagMetric& m) { return m.error.value && *m.error.value > sdk::kDiagViolationThreshold; }

// Metres are shown as millimetres; any other unit as it is.
struct Unit {
  std::string text;
  double scale = 1;
};
Unit display_unit(const sdk::DiagMetric& m) {
  const std::string unit = m.unit.value.value_or("");
  if (unit == "m") return {"mm", 1000};
  return {unit, 1};
}

// A missing number stays missing, so that it prints as "-" and not as zero.
std::optional<double> scaled(const std::optional<double>& v, double scale) {
  if (!v) return std::nullopt;
  return *v * scale;
}

// The second finger counts only next to a first: "thumb" and "index" give "thumb-index", while
// finger_b alone still falls under "global".
std::string group_name(const sdk::DiagMetric& m) {
  if (!m.finger.value) return "global";
  if (m.finger_b.value) return *m.finger.value + "-" + *m.finger_b.value;
  return *m.finger.value;
}

}  // namespace

std::string pose_title(std::string_view step_name) {
  if (const PoseText* p = find_pose(step_name)) return std::string(p->title);
  // Fallback for names outside the table: my_new_pose becomes "My New Pose". Only the bytes a to z
  // are raised, so digits and multi-byte characters pass through, and an empty name gives an empty
  // title.
  std::string title(step_name);
  bool word_start = true;
  for (char& c : title) {
    if (c == '_') c = ' ';
    if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Tested after the underscore was replaced, so a word starts after '_' as well as after a
    // space.
    word_start = c == ' ';
  }
  return title;
}

std::string pose_instruction(std::string_view step_name) {
  if (const PoseText* p = find_pose(step_name)) return std::string(p->instruction);
  return "Move into the pose and hold still.";
}

std::string progress_state_label(std::string_view state, const std::optional<PoseTimer>& timer) {
  std::string label = state == "waiting_movement" ? "Open your palm, then move into the pose"
                      : state == "waiting_stable" ? "Hold still"
                      : state == "collecting"     ? "Collecting"
                      : state == "done"           ? "Pose collected"
                                                  : "Preparing pose";
  if (timer) label += fmt::format(" · {:.1f}/{:.1f}s", timer->elapsed, timer->total);
  return label;
}

// The general motion line comes first, then one block per group in name order, with the metrics of
// a block in the order they arrived. A missing variance_ok counts as fine.
std::vector<std::string> advice_lines(const sdk::CalibrateProgressView& feedback) {
  std::vector<std::string> lines;
  if (!feedback.variance_ok.value_or(true))
    lines.emplace_back("motion: hand is moving too much; hold wrist and fingers still");
  std::map<std::string, std::vector<std::string>> groups;  // byte order of the names
  for (const sdk::DiagMetric& m : feedback.metrics) {
    if (!violated(m)) continue;
    const Unit unit = display_unit(m);
    // An error of 0.0123 in "m" reads "off by 12.3mm". The violation test used the unscaled error,
    // so scaling changes only the text.
    groups[group_name(m)].push_back(fmt::format("{}: off by {:.1f}{}; {}", m.label.value.value_or("metric"),
                                                *m.error.value * unit.scale, unit.text,
                                                m.hint.value.value_or("adjust pose")));
  }
  for (auto& [group, group_lines] : groups) {
    lines.push_back(group + ":");
    for (std::string& line : group_lines) lines.push_back(std::move(line));
  }
  // Added only when nothing more precise was said. An absent constraints_ok does not equal false,
  // so it adds no line.
  if (lines.empty() && feedback.constraints_ok == false)
    lines.emplace_back("pose: not inside target; adjust the current pose");
  return lines;
}

// The magnitude is tested before rounding: -123.4 gives "-123", while 99.96 is still below 100 and
// gives "100.0".
std::string format_metric_value(std::optional<double> value) {
  if (!value) return "-";
  return std::fabs(*value) >= 100 ? fmt::format("{:.0f}", *value) : fmt::format("{:.1f}", *value);
}

MetricRow format_metric_row(const sdk::DiagMetric& metric) {
  const Unit unit = display_unit(metric);
  const auto min = scaled(metric.min.value, unit.scale);
  const auto max = scaled(metric.max.value, unit.scale);
  // The limits are scaled like the value, so 0.01 and 0.02 in "m" read "10.0–20.0"; a single limit
  // gives a one-sided target.
  const std::string target = min && max ? format_metric_value(min) + "–" + format_metric_value(max)
                             : min      ? ">= " + format_metric_value(min)
                             : max      ? "<= " + format_metric_value(max)
                                        : "target";
  // The verdict comes from the reported error, not from comparing the value with min and max,
  // which serve only for display here.
  const bool ok = !violated(metric);
  std::string text = fmt::format("{} {} · {}: {}{} / {}{}", ok ? "OK" : "ADJUST", metric.label.value.value_or("Metric"),
                                 group_name(metric), format_metric_value(scaled(metric.value.value, unit.scale)),
                                 unit.text, target, unit.text);
  if (!ok) text += " · " + metric.hint.value.value_or("adjust the current pose");
  const console::Style style = ok ? console::kGreenBold : console::kYellowBold;
  return {.ok = ok, .text = console::paint(style.for_stderr(), text)};
}

std::string step_of_total(const HandModelProgressView& view) {
  return fmt::format("{}/{}", view.step ? std::to_string(*view.step) : "-", view.total);
}

// step_index counts from 0, so of 8 steps the last is index 7, and 7 + 1 >= 8 holds. If either
// number is missing, the last pose cannot be told and the answer is false.
bool is_solver_phase(const sdk::CalibrateProgressView& feedback) {
  return feedback.state == "done" && feedback.step_index && feedback.step_total &&
         *feedback.step_index + 1 >= *feedback.step_total;
}

HandModelProgressView progress_view_from_feedback(const sdk::CalibrateProgressView& feedback) {
  HandModelProgressView view;
  const std::string state = feedback.state.value_or("");
  if (feedback.step_index) view.step = *feedback.step_index + 1;
  view.total = feedback.step_total.value_or(0);
  if (feedback.step_index) {
    // A pose counts as completed only once it is "done": index 2 gives 2 while the pose runs and 3
    // at its end. The cap keeps the count within total, which is 0 when the event gave none.
    const std::uint32_t done_steps = *feedback.step_index + (state == "done" ? 1 : 0);
    view.completed = std::min(view.total, done_steps);
  }
  // A total of 0 means unknown, so it must not make a step look like the last.
  view.last_step = view.total > 0 && view.step && *view.step >= view.total;
  view.pose_name = feedback.step_name.value_or("");
  view.title = pose_title(view.pose_name);
  view.instruction = pose_instruction(view.pose_name);
  view.state = state;
  view.phase = state == "waiting_movement" ? kPhaseWaitingMovement : state == "done" ? kPhaseDone : kPhaseOther;
  view.fraction = pose_fraction(state, feedback.progress);
  view.raw_progress = clamp01(feedback.progress);
  const std::optional<float> target = state == "waiting_stable" ? feedback.hold_target
                                      : state == "collecting"   ? feedback.collect_target
                                                                : std::nullopt;
  // The timer spans both halves of the pose, each taken to last the current state's target. With a
  // target of 2 s and progress 0.5, holding has fraction 0.25 and shows 1.0/4.0s; collecting has
  // 0.75 and shows 3.0/4.0s.
  if (target) view.timer = PoseTimer{.elapsed = view.fraction * 2 * *target, .total = 2 * *target};
  view.advice = advice_lines(feedback);
  for (const sdk::DiagMetric& m : feedback.metrics) view.metric_rows.push_back(format_metric_row(m));
  view.solver_phase = is_solver_phase(feedback);
  return view;
}

report::calibration::ProgressEvent progress_event_from_feedback(const report::calibration::DeviceIdentity& device,
                                                                const report::calibration::UserIdentity& user,
                                                                const sdk::CalibrateProgressView& feedback) {
  report::calibration::IkFeedback ik{
      .step_index = feedback.step_index,
      .step_total = feedback.step_total,
      .step_name = feedback.step_name,
      .state = feedback.state,
      .progress = feedback.progress,
      .hold_elapsed = feedback.hold_elapsed,
      .hold_target = feedback.hold_target,
      .collect_elapsed = feedback.collect_elapsed,
      .collect_target = feedback.collect_target,
      .frames_collected = feedback.frames_collected,
      .variance_ok = feedback.variance_ok,
      .constraints_ok = feedback.constraints_ok,
      .variance = feedback.variance,
      .variance_target = feedback.variance_target,
      .metrics = std::nullopt,
      .hints = feedback.hints,
  };
  // With has_metrics set, even an empty metrics_raw gives a list; otherwise metrics stays nullopt,
  // so the record keeps the two cases apart.
  if (feedback.has_metrics) {
    std::vector<report::JsonValue> metrics;
    // Each element was written compactly by the SDK from the JSON it received,
    // so it reads back as it was.
    for (const std::string& raw : feedback.metrics_raw)
      metrics.emplace_back(nlohmann::ordered_json::parse(raw, nullptr, false));
    ik.metrics = std::move(metrics);
  }
  return {.device = device, .user = user, .feedback = std::move(ik)};
}

}  // namespace zarn::cli::calib::hand_model
