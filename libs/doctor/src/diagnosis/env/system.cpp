/*
 * Judges the host's operating system and reports it as a "System" group with a single "OS" child.
 * check_os passes the collected facts to judge, which matches the lower-cased name, reads the
 * version through parse_major_minor and returns a status with its texts. The child carries the
 * full finding and the raw facts as detail, while the group shows the shorter summary when there
 * is one.
 */
#include "zarn/doctor/diagnosis/env/system.hpp"

#include <charconv>

#include <fmt/format.h>

#include "diagnosis/record_json.hpp"
#include "diagnosis/text.hpp"

namespace zarn::doctor {
namespace {

constexpr std::uint32_t kUbuntuMinMajor = 20;
constexpr std::uint32_t kUbuntuMinMinor = 4;
constexpr std::uint32_t kMacosMinMajor = 11;

// Reads digits up to the first other character: "04-beta" gives 4, while "beta" and an empty part
// give none.
std::optional<std::uint32_t> leading_number(std::string_view part) {
  std::size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + n, value);
  if (ec != std::errc{}) return std::nullopt;  // beyond 32 bits
  return value;
}

struct OsVerdict {
  CheckStatus status;
  std::string finding;
  std::string check;  // empty: the finding's summary
};

OsVerdict judge(const SystemFacts& facts) {
  using enum CheckStatus;
  if (!facts.os_name) return {skip, "unable to determine OS", {}};
  const std::string name = ascii_lower(*facts.os_name);
  const std::string version = facts.os_version.value_or("");
  const auto parsed = parse_major_minor(version);
  // Ubuntu is tested before the general "linux" case below, because a name such as "Ubuntu Linux"
  // contains both and must be held to the minimum version.
  if (contains(name, "ubuntu")) {
    if (!parsed) return {skip, "unable to parse Ubuntu version: " + version, {}};
    const auto [major, minor] = *parsed;
    // The minor number counts only when the majors are equal: 20.03 warns, 20.04 passes, and 22.00
    // passes on its major alone.
    if (major < kUbuntuMinMajor || (major == kUbuntuMinMajor && minor < kUbuntuMinMinor)) {
      return {warn,
              fmt::format("Ubuntu {}.{:02} < {}.{:02} (minimum recommended)", major, minor, kUbuntuMinMajor,
                          kUbuntuMinMinor),
              "update recommended"};
    }
    return {pass, fmt::format("Ubuntu {}.{:02} (supported)", major, minor), "supported"};
  }
  if (contains(name, "darwin") || contains(name, "macos") || contains(name, "mac os")) {
    if (!parsed) return {skip, "unable to parse macOS version: " + version, {}};
    const auto [major, minor] = *parsed;
    // Only the major number decides, so 10.15 warns and 11.0 passes.
    if (major < kMacosMinMajor) {
      return {warn, fmt::format("macOS {}.{} < {}.0 (minimum recommended)", major, minor, kMacosMinMajor),
              "update recommended"};
    }
    return {pass, fmt::format("macOS {}.{} (supported)", major, minor), "supported"};
  }
  if (contains(name, "linux")) return {pass, "no minimum version check", {}};
  return {skip, "OS not yet checked: " + *facts.os_name, {}};
}

}  // namespace

std::optional<CheckDetail> detail_of(const SystemDetail& detail) { return record_json::detail(detail); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text) {
  text = trim(text);
  // A dot is required: "22" gives none, which judge reports as a skip. "22.04.3 LTS" gives 22 and
  // 4, the rest being ignored.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, dot);
  std::string_view second = text.substr(dot + 1);
  // Without a second dot, find returns npos and substr keeps the whole remainder.
  second = second.substr(0, second.find('.'));
  const auto major = leading_number(first);
  const auto minor = leading_number(second);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

DiagnosisCheck check_os(const SystemFacts& facts) {
  OsVerdict verdict = judge(facts);
  auto os = with_detail(new_finding("OS", CheckLayer::env, verdict.status, verdict.finding),
                        SystemDetail{facts.os_name, facts.os_version, facts.kernel_version, facts.architecture});
  std::string summary = verdict.check.empty() ? verdict.finding : std::move(verdict.check);
  std::vector<DiagnosisCheck> children;
  children.push_back(std::move(os));
  return with_summary(group_check("env_system", "System", CheckLayer::env, std::move(children)), std::move(summary));
}

}  // namespace zarn::doctor
