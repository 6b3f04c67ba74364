/*
 * Builds the doctor's output as strings and prints nothing itself. The default checkup's results
 * become nodes through check_node and are drawn as trees by the recursive render_check_item; the
 * active item's report and the item list are laid out as labelled lines and tables. Statuses are
 * compared as plain words, so one outside pass, warn and fail takes the fallback icon or label.
 */
#include "commands/doctor/text.hpp"

#include <map>

#include <zarn/nlohmann_json.hpp>

#include "commands/doctor/report.hpp"
#include "commands/doctor/section.hpp"
#include "console/style.hpp"
#include "console/table.hpp"

namespace zarn::cli::doctor {
namespace {

using report::CheckNode;
using report::ItemOutcome;

struct StatusLook {
  std::string_view icon;
  console::Style style;
};

StatusLook look_of(std::string_view status) {
  if (status == "pass") return {"✔", console::kGreenBold};
  if (status == "warn") return {"!", console::kYellowBold};
  if (status == "fail") return {"✘", console::kRedBold};
  return {"~", console::kDimStyle};
}

std::string heading(std::string_view title, const console::Style& style) {
  return console::paint(style, "══════ " + std::string(title) + " ══════") + "\n";
}

std::string finger_status_label(std::string_view status) {
  if (status == "pass") return "PASS";
  if (status == "warn") return "WARN";
  if (status == "fail") return "FAIL";
  return "NOT_RUN";
}

std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "unknown";
  if (value.is_object()) {
    // A missing member counts as null, so an object holding only kp 5 gives "kp=5, kd=unknown".
    return "kp=" + value_text(value.value("kp", nlohmann::ordered_json())) +
           ", kd=" + value_text(value.value("kd", nlohmann::ordered_json()));
  }
  return value.dump();
}

// "value (joints 0, 1, 2)" per distinct value, in the order of first appearance.
std::string original_values(const report::UnrestoredChange& change) {
  const auto& expected = change.expected.get();
  std::vector<std::pair<std::string, std::string>> groups;
  for (std::size_t i = 0; i < change.targets.size(); ++i) {
    const auto target = change.targets[i];
    // Each target is an index into the expected array; an index past the end, or an expected value
    // that is no array, gives null and so the text "unknown".
    const nlohmann::ordered_json value =
        expected.is_array() && target < expected.size() ? expected[target] : nlohmann::ordered_json();
    const std::string text = value_text(value);
    // Groups are matched by printed text with a linear search, which keeps the order of first
    // appearance. Targets 0, 1, 2 with expected values 5, 7, 5 give "5 (joints 0, 2); 7 (joints
    // 1)".
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (it == groups.end()) {
      groups.emplace_back(text, std::to_string(target));
    } else {
      it->second += ", " + std::to_string(target);
    }
  }
  std::string out;
  for (const auto& [text, joints] : groups) {
    if (!out.empty()) out += "; ";
    out += text + " (joints " + joints + ")";
  }
  return out;
}

}  // namespace

void render_check_item(const CheckNode& item, std::string_view prefix, bool last, std::size_t depth, bool verbose,
                       std::string& out) {
  std::string line_prefix;
  std::string child_prefix;
  // A root gets no connector and leaves both prefixes empty, so its children's connectors and its
  // own tip start at the left edge.
  if (depth > 0) {
    line_prefix = std::string(prefix) + (last ? "└─ " : "├─ ");
    child_prefix = std::string(prefix) + (last ? "   " : "│  ");
  }
  const StatusLook look = look_of(item.status);
  out += line_prefix + console::paint(look.style, look.icon) + " " + item.label;
  if (!item.summary.empty()) out += ": " + console::paint(look.style, item.summary);
  out += "\n";

  // Without verbose a passing node below the root is closed: its children are not visited,
  // whatever their status.
  if (!(item.status == "pass" && depth >= 1 && !verbose)) {
    std::vector<const CheckNode*> shown;
    for (const auto& child : item.children) {
      // The root lists all its children, so a reader sees what was checked; deeper levels keep
      // just the ones that did not pass, unless verbose.
      if (depth == 0 || verbose || child.status != "pass") shown.push_back(&child);
    }
    // The filtering is finished before drawing because the closing corner belongs to the last
    // child shown, which need not be the last child.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      render_check_item(*shown[i], child_prefix, i + 1 == shown.size(), depth + 1, verbose, out);
    }
  }
  // The tip follows the children at their indentation, and it appears even when the children are
  // hidden.
  if (item.fix) out += child_prefix + console::paint(console::kDimStyle, "Tip: " + *item.fix) + "\n";
}

std::string doctor_report_text(const DefaultItemResult& result, bool verbose) {
  std::string out;
  if (!result.host_checks.empty()) {
    out += heading("Environment", console::kCyanBold);
    for (std::size_t i = 0; i < result.host_checks.size(); ++i) {
      if (i > 0) out += "\n";
      render_check_item(check_node(result.host_checks[i], false), "", i + 1 == result.host_checks.size(), 0, verbose,
                        out);
    }
  }
  for (const auto& section : result.sections) {
    if (!out.empty()) out += "\n";
    out += heading(device_title(section), console::kCyan);
    for (std::size_t i = 0; i < section.checks.size(); ++i) {
      // Starting at depth 1 gives the checks connectors of their own, as if the heading were their
      // root. It also means that a passing device check hides its children unless verbose, while a
      // host check, drawn at depth 0, lists them.
      render_check_item(check_node(section.checks[i], true), "", i + 1 == section.checks.size(), 1, verbose, out);
    }
  }
  // A result without host checks and sections still yields one line break.
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

std::string item_report_text(const report::ItemReport& r) {
  std::string out = r.item == "thumb_opposition" ? "Thumb Opposition Quality Check\n" : "Diagnostic Check\n";
  out += "Device: " + console::style_cyan(r.device) + "\n";
  out += "Serial Number: " + console::style_cyan(r.sn.value_or("-")) + "\n\n";
  const std::string_view label = report::verdict_label(r.verdict);
  // Any verdict other than Pass and Fail is painted yellow.
  const std::string styled = r.verdict == ItemOutcome::Pass   ? console::style_green_bold(label)
                             : r.verdict == ItemOutcome::Fail ? console::style_red_bold(label)
                                                              : console::style_yellow_bold(label);
  out += "Result: " + std::string(report::verdict_symbol(r.verdict)) + " " + styled + "\n";
  out += "Status: " + r.summary.label + "\n";
  out += console::style_dim("What this means:") + " " + r.summary.message + "\n";
  out += console::style_dim("Next step:") + " " + r.summary.next_action + "\n";
  if (r.cause) out += console::style_dim("Cause:") + " " + *r.cause + "\n";
  for (const auto& warning : r.warnings) out += console::style_yellow_bold("Warning:") + " " + warning + "\n";
  if (!r.checks.empty()) {
    auto table = console::new_table();
    table.set_header({console::cell("Finger"), console::cell("Status"), console::cell("Force stages")});
    for (const auto& finger : r.checks) {
      std::string stages;
      // A finger's child labels are joined into one cell, which stays empty for a finger without
      // children.
      for (const auto& stage : finger.children) stages += (stages.empty() ? "" : ", ") + stage.label;
      table.add_row({console::cell(finger.label), console::status_cell(finger_status_label(finger.status)),
                     console::cell(stages)});
    }
    out += "\n" + table.render();
  }
  if (r.device_changes && !r.device_changes->unrestored.empty()) {
    auto table = console::new_table();
    table.set_header({console::cell("Parameter"), console::cell("Original value"), console::cell("Reason")});
    for (const auto& change : r.device_changes->unrestored) {
      table.add_row({console::cell(change.param), console::cell(original_values(change)), console::cell(change.reason)});
    }
    out += "\nUnrestored parameters:\n" + table.render();
  }
  return out;
}

std::string item_list_text(const report::ItemListReport& list) {
  auto table = console::new_table();
  table.set_header({console::cell("Item"), console::cell("Device"), console::cell("Description")});
  for (const auto& row : list.items) {
    std::string description = row.description;
    if (std::find(row.effects.begin(), row.effects.end(), "moves_device") != row.effects.end()) {
      description += "   ※ moves the device";
    }
    table.add_row({console::cell(row.item), console::cell(row.device), console::cell(description)});
  }
  return table.render();
}

}  // namespace zarn::cli::doctor
