#pragma once
// `zarn upgrade`: the mode is chosen first (rollback, --check, --list, then an installation), and every refusal
// of an unsafe or ambiguous invocation comes before any scan or file access.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "commands/upgrade/plan.hpp"
#include "error/error.hpp"

namespace zarn::cli::upgrade {

// "`upgrade rollback` does not accept upgrade flags: ..." naming every upgrade option given with the sub-command.
std::expected<void, Error> reject_mixed_action(const UpgradeArgs& args);

// The --to text without its leading "v"s, once the rest reads as a version.
std::expected<std::string, Error> parse_target_version(std::string_view text);

// The re-plan compares these: equal summaries are the plans the operator confirmed.
std::vector<std::string> plan_summaries(std::span<const DevicePlan> plans);

}  // namespace zarn::cli::upgrade
