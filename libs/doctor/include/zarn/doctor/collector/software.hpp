#pragma once
// The versions of the family's host software: a local probe each (the `zarn` on the search path, the Python
// module under `python3`, the Debian package) and, beside it, a look-up of the latest published version. The
// three probes run on their own threads under one deadline.
//
//   auto probes = collect_software(std::chrono::seconds(8));   // CLI, SDK, Verude

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/semver.hpp"
#include "zarn/doctor/collector/software_probe.hpp"

namespace zarn::doctor {

using ProbeClock = std::chrono::steady_clock;

// Never fails; in kind order CLI, SDK, Verude. A probe that throws becomes failed, "software version probe panicked".
std::vector<SoftwareProbe> collect_software(std::chrono::milliseconds budget);
// The local probe and the look-up beside it; a look-up still running at the deadline is stopped (no latest).
SoftwareProbe probe_software(SoftwareKind kind, ProbeClock::time_point deadline);

// Where the latest versions are looked up: build settings, each replaced at run time by the environment variable
// of the same name when set and not empty (ZARN_RELEASE_API_URL, ZARN_PACKAGE_INDEX_URL, ZARN_RELEASE_ORG).
struct LookupSettings {
  std::string release_api;
  std::string package_index;
  std::string organisation;

  static LookupSettings from_environment();
};
// The address looked up for the kind.
std::string latest_version_url(SoftwareKind kind, const LookupSettings& settings);
// One GET: the latest published version without its leading "v", or none (any failure, silently).
std::optional<std::string> lookup_latest(SoftwareKind kind);
// A stop request ends the GET early, with none.
std::optional<std::string> lookup_latest(SoftwareKind kind, const LookupSettings& settings, std::stop_token stop = {});

struct ProbeOutput {
  std::string stdout_text;  // decoded leniently as UTF-8
  std::string stderr_text;
};
struct ProbeCommandError {
  std::string message;
  bool not_found = false;  // the program does not exist
};
inline constexpr std::size_t kProbeOutputCap = 1 << 20;  // per stream; past it the program is killed

// Runs the program (found on PATH, never through a shell) with LC_ALL=C added to the environment, its output
// captured, killed at the deadline.
std::expected<ProbeOutput, ProbeCommandError> run_probe_command(std::string_view program,
                                                                const std::vector<std::string>& args,
                                                                std::string_view label, ProbeClock::time_point deadline);

// The local probes alone.
SoftwareCurrent probe_cli(ProbeClock::time_point deadline);
SoftwareCurrent probe_sdk(ProbeClock::time_point deadline);
SoftwareCurrent probe_verude(ProbeClock::time_point deadline);

// A version as the findings compare them: "x.y" reads as "x.y.0".
std::optional<core::SemVer> parse_version(std::string_view text);

}  // namespace zarn::doctor
