#pragma once
// The version rules a flash applies around the transition release, the error of a flash that outlives its
// deadline, and the identifiers of upgrade operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::upgrade {

// Devices below this version need the flash flow's special handling when the target is above it.
inline constexpr std::string_view kTransitionVersion = "0.12.0";

// The rule applies, both versions read, the current is below the transition version and the target above it.
bool crosses_transition_version(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target);
// The rule applies and it cannot be told whether the flash crosses the transition: the target does not read, or
// it is above the transition version while the current version is absent or does not read.
bool transition_version_unknown(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target);

// A hand's firmware below this version speaks Zenoh itself on port 7447; from it on, the plain protocol on the
// hand's own port.
inline constexpr std::string_view kZenohFirmwareBelow = "2.7.0";
enum class RoadChange : std::uint8_t { None, ToPlain, ToZenoh };
// Whether a hand (not a glove) flashed from `current` to `target` comes back on the other road.
RoadChange road_change(bool hand, const std::optional<std::string>& current, std::string_view target);

// "upgrade did not finish in time; the device may be stuck or unreachable"
Error upgrade_deadline_error();

// "cli-upgrade-<n>", n counting from 0 in the process; distinct across threads.
std::string upgrade_operation_id();

}  // namespace zarn::cli::upgrade
