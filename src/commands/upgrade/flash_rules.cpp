#include "commands/upgrade/flash_rules.hpp"

#include <atomic>
#include <cstdint>

#include "zarn/core/semver.hpp"

namespace zarn::cli::upgrade {
namespace {

const core::SemVer& transition() {
  static const core::SemVer version = *core::parse_semver(kTransitionVersion);
  return version;
}

std::optional<core::SemVer> parsed(const std::optional<std::string>& text) {
  return text ? core::parse_version_trim_v(*text) : std::nullopt;
}

}  // namespace

bool crosses_transition_version(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target) {
  if (!rule_applies) return false;
  const auto from = parsed(current);
  const auto to = core::parse_version_trim_v(target);
  return from && to && *from < transition() && *to > transition();
}

bool transition_version_unknown(bool rule_applies, const std::optional<std::string>& current,
                                std::string_view target) {
  if (!rule_applies) return false;
  const auto to = core::parse_version_trim_v(target);
  if (!to) return true;
  return !parsed(current) && *to > transition();
}

RoadChange road_change(bool hand, const std::optional<std::string>& current, std::string_view target) {
  const auto from = parsed(current);
  const auto to = core::parse_version_trim_v(target);
  if (!hand || !from || !to) return RoadChange::None;
  static const core::SemVer zenoh_below = *core::parse_semver(kZenohFirmwareBelow);
  if (*from < zenoh_below && !(*to < zenoh_below)) return RoadChange::ToPlain;
  if (!(*from < zenoh_below) && *to < zenoh_below) return RoadChange::ToZenoh;
  return RoadChange::None;
}

Error upgrade_deadline_error() {
  return Error("upgrade did not finish in time; the device may be stuck or unreachable");
}

std::string upgrade_operation_id() {
  static std::atomic<std::uint64_t> next{0};
  return "cli-upgrade-" + std::to_string(next.fetch_add(1));
}

}  // namespace zarn::cli::upgrade
