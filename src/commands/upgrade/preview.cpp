/*
 * Builds the text lines a user sees before confirming an upgrade. The first pass over the plans
 * describes the distinct final packages, the second gives each device its version path and
 * warnings. Plans without steps are passed over in both, since the code reads their first and last
 * step.
 */
#include "commands/upgrade/preview.hpp"

#include <algorithm>
#include <set>

#include "commands/upgrade/flash_rules.hpp"
#include "console/style.hpp"
#include "format/format.hpp"

namespace zarn::cli::upgrade {

namespace {

using console::Stream;

std::string shown(std::string_view catalog_text) { return format::escape_controls(catalog_text); }

}  // namespace

std::optional<std::string> release_note_summary(const core::json::Value& release_notes) {
  return report::release_summary_line(release_notes);
}

std::string human_bytes(std::uint64_t bytes) { return format::firmware_size_text(bytes); }

std::vector<std::string> upgrade_plan_preview(std::span<const DevicePlan> plans) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& plan : plans) {
    if (plan.empty()) continue;
    const report::FirmwareInfo& f = plan.back().firmware;
    // Devices that get the same package share its digest, so the second insertion reports false
    // and the package is described once. Only the last step's package appears here; a transition
    // package shows up just in the device's path.
    if (!seen.insert(f.sha256).second) continue;
    lines.push_back("firmware: " + console::style_cyan(shown(f.version), Stream::Stderr) + " (" +
                    human_bytes(f.file_size) + ", released " + shown(report::release_date_text(f)) + ")");
    if (auto notes = release_note_summary(f.manifest.release_notes)) lines.push_back("  - " + shown(*notes));
  }
  lines.emplace_back();
  lines.push_back("device(s) to upgrade (" + std::to_string(plans.size()) + "):");
  for (const auto& plan : plans) {
    if (plan.empty()) continue;
    const bool downgrade = std::any_of(plan.begin(), plan.end(), [](const PlanStep& s) { return s.downgrade; });
    // A transition path names each version it passes through, so the user sees every flash it takes.
    std::string path = shown(plan.front().before.value_or("unknown"));
    // Stops before the last step, which is appended in cyan below. Steps to 0.12.0 and 0.13.0 from
    // 0.11.2 read "0.11.2 → 0.12.0 → 0.13.0"; a single step adds nothing here.
    for (std::size_t i = 0; i + 1 < plan.size(); ++i) path += " → " + shown(plan[i].firmware.version);
    lines.push_back("  " + shown(plan.back().sn) + " (" + path + " → " +
                    console::style_cyan(shown(plan.back().firmware.version), Stream::Stderr) + ")" +
                    (downgrade ? "  " + console::style_red_bold("⚠ DOWNGRADE", Stream::Stderr) : ""));
    // Compares the version before the first step with the one after the last, so the change is
    // announced once even for a two-step plan.
    switch (road_change(plan.back().hand, plan.front().before, plan.back().firmware.version)) {
      case RoadChange::ToPlain:
        lines.push_back("    road changes: Zenoh on port 7447 → UDP on the hand's own port (reconnected after the reboot)");
        break;
      case RoadChange::ToZenoh:
        lines.push_back("    road changes: UDP → Zenoh on port 7447 (reconnected after the reboot)");
        break;
      case RoadChange::None: break;
    }
  }
  return lines;
}

}  // namespace zarn::cli::upgrade
