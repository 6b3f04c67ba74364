#pragma once
// What the confirmation shows before a catalog upgrade: each distinct package once, then each device with its
// versions before and after.
//
//   firmware: 0.13.0 (1.50 KiB, released 2025-03-01)
//     - Faster grip calibration
//
//   device(s) to upgrade (2):
//     ZG1J0001 (0.11.2 → 0.13.0)
//     ZH2K0001 (0.14.0 → 0.13.0)  ⚠ DOWNGRADE

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/upgrade/plan.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::upgrade {

// The lines for confirm_proceed, styled for standard error. Texts from the catalog have their control characters
// written as \xNN.
std::vector<std::string> upgrade_plan_preview(std::span<const DevicePlan> plans);

// The first line of release_notes["en-US"]["update_description"] that is not blank and no "**" heading, without
// its leading "-" and "*"; none for any other shape.
std::optional<std::string> release_note_summary(const core::json::Value& release_notes);

// "999 B", "1.50 KiB", "1.00 MiB", ...
std::string human_bytes(std::uint64_t bytes);

}  // namespace zarn::cli::upgrade
