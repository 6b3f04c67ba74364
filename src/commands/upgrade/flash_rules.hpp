#pragma once
// The version and flash rules that planning and flashing share: the glove's transition version, the operation
// labels of one run, and the deadline error.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::upgrade {

// A glove below this version must run it before anything above it can be installed.
inline constexpr std::string_view kTransitionVersion = "0.12.0";

// The rule applies, the current version is known and below the transition version, and the target above it.
bool crosses_transition_version(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target);
// The rule applies and either the target does not parse, or the current version is unknown (absent or not a
// version) while the target is above the transition version.
bool transition_version_unknown(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target);

// "upgrade did not finish in time; the device may be stuck or unreachable"
Error upgrade_deadline_error();
// "cli-upgrade-0", "cli-upgrade-1", ...: one process-wide counter, safe from any thread.
std::string upgrade_operation_id();

}  // namespace zarn::cli::upgrade
