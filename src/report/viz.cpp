/*
 * Announces a started viewer in one of two forms: coloured lines for a person, or a record that is
 * built, serialised and then written for a script. The hand variant only translates its flag and
 * delegates.
 */
#include "report/viz.hpp"

#include "console/lines.hpp"
#include "console/style.hpp"
#include "report/emit.hpp"

namespace zarn::cli::report {

std::expected<void, Error> emit_viz_startup_report(OutputMode mode, std::string_view sn, std::string_view handedness,
                                                   std::string_view url, bool lan) {
  if (mode == OutputMode::Human) {
    // Standard output stays empty in human mode: the lines are for the person at the terminal.
    using console::Stream;
    console::write_stderr("Device: " + console::style_cyan(sn, Stream::Stderr) + " (" + std::string(handedness) +
                          ")\nViewer: " + console::style_cyan(url, Stream::Stderr) + "\n");
    return {};
  }
  // status is not named here, so it keeps its default "running"; the views are copied because the
  // record owns its strings.
  const VizStartupReport report{.device = {.sn = std::string(sn), .handedness = std::string(handedness)},
                                .viewer = {.url = std::string(url), .lan = lan}};
  auto text = json_text(report, mode);
  if (!text) return std::unexpected(std::move(text).error());
  return console::write_report_strict(*text + "\n");
}

// The flag has two values, so this path never reports "unknown".
std::expected<void, Error> emit_hand_startup_report(OutputMode mode, std::string_view sn, bool right_hand,
                                                    std::string_view url, bool lan) {
  return emit_viz_startup_report(mode, sn, right_hand ? "right" : "left", url, lan);
}

}  // namespace zarn::cli::report
