#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and the one set of version rules
// that the firmware commands, the self-update and the diagnostics share. Version texts from devices, catalogs and
// release feeds may carry any number of leading "v"; every rule here removes them first.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre = {};    // dot-separated identifiers; empty for a release
  std::string build = {};  // dot-separated identifiers; empty when absent

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence (major, minor, patch, then pre-release, a pre-release ranking below its release), with build
// metadata as the last criterion, so that the order is total.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);

// A complete version as written, nothing before or after it.
std::optional<SemVer> parse_semver(std::string_view text);
// The text without its leading "v" characters, read as a complete version.
std::optional<SemVer> parse_version_trim_v(std::string_view text);
std::string_view trim_leading_v(std::string_view text);

// The order of two version texts; none when either does not parse.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);
inline std::optional<std::strong_ordering> compare_firmware_versions(std::string_view a, std::string_view b) {
  return compare_versions(a, b);
}
// `a` orders after `b`; false when either does not parse.
bool is_newer_version(std::string_view a, std::string_view b);
// The same release: equal versions when both parse, else equal texts once the leading "v"s are removed.
bool versions_match(std::string_view a, std::string_view b);
inline bool versions_equal(std::string_view a, std::string_view b) { return versions_match(a, b); }

}  // namespace zarn::core
