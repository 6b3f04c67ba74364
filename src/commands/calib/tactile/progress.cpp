#include "commands/calib/tactile/progress.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "commands/calib/tactile/output.hpp"
#include "format/format.hpp"

namespace zarn::cli::calib::tactile {
namespace {

using sdk::typed_fields_get_f32;
using sdk::typed_fields_get_string;
using sdk::typed_fields_get_u32;

std::string step_name(const sdk::ExecutorFeedback& e) {
  return format::escape_controls(typed_fields_get_string(e, "step_name").value_or("current action"));
}

std::string collect_line(const sdk::ExecutorFeedback& e) {
  const auto elapsed = typed_fields_get_f32(e, "collect_elapsed");
  const auto target = typed_fields_get_f32(e, "collect_target");
  const auto frames = typed_fields_get_u32(e, "frames_collected");
  if (!elapsed || !target || !frames) return "Collecting " + step_name(e) + "...\n";
  const double remaining = std::max(0.0, static_cast<double>(*target) - static_cast<double>(*elapsed));
  return fmt::format("Collecting {}: {:.1f}s / {:.1f}s, {:.1f}s remaining, {} frames\n", step_name(e), *elapsed,
                     *target, remaining, *frames);
}

std::string train_text(const sdk::ExecutorFeedback& e) {
  const std::uint32_t epoch = typed_fields_get_u32(e, "epoch").value_or(0);
  const std::uint32_t total = typed_fields_get_u32(e, "epoch_total").value_or(0);
  std::string text = epoch == 0 ? tactile_header_block("Training tactile model") : std::string();
  text += fmt::format("Training model: epoch {} / {}, {} epochs remaining", epoch, total,
                      total > epoch ? total - epoch : 0);
  if (const auto best = typed_fields_get_f32(e, "best_val")) text += fmt::format(", best validation loss {:.4f}", *best);
  return text + "\n";
}

}  // namespace

std::string tactile_progress_text(const sdk::ExecutorFeedback& event) {
  const auto state = typed_fields_get_string(event, "state");
  if (!state) return {};
  if (*state == "collect") return collect_line(event);
  if (*state == "pose_ok") {
    return fmt::format("Collection complete for {}: {} frames\n", step_name(event),
                       typed_fields_get_u32(event, "frames_collected").value_or(0));
  }
  if (*state == "train") return train_text(event);
  if (*state == "check") return tactile_header_block("Checking collected tactile data");
  if (*state == "verify") return tactile_header_block("Validating tactile model");
  if (*state == "install") return tactile_header_block("Installing tactile model");
  if (*state == "done") return tactile_header_block("Tactile calibration complete");
  return {};
}

void print_tactile_progress(const sdk::ExecutorFeedback& event) {
  const std::string text = tactile_progress_text(event);
  if (!text.empty()) write_tactile_stderr(text);
}

sdk::FeedbackFn tactile_progress_printer() {
  return [](sdk::ExecutorFeedback event) { print_tactile_progress(event); };
}

}  // namespace zarn::cli::calib::tactile
