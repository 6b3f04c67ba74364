#pragma once
// The software check ("env_software"): one finding per probed piece of software, installed against latest.

#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/collector/software_probe.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::doctor {

inline constexpr std::string_view kUpgradeFix =
    "upgrade to the latest version to get the latest bug fixes and feature improvements";

struct SoftwareDetail {
  std::string software = {};  // "CLI", "SDK", "Verude"
  std::optional<std::string> current_version = {};
  std::optional<std::string> latest_version = {};
  std::optional<std::string> commit = {};
  std::optional<std::string> error = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("software", &SoftwareDetail::software),
                           field("current_version", &SoftwareDetail::current_version, NullWhenAbsent),
                           field("latest_version", &SoftwareDetail::latest_version, NullWhenAbsent),
                           field("commit", &SoftwareDetail::commit, OmitWhenAbsent),
                           field("error", &SoftwareDetail::error, NullWhenAbsent)};
  }
};
std::optional<CheckDetail> detail_of(const SoftwareDetail& detail);

// The finding of one probe under the caller's label ("CLI", "SDK", "Verude").
DiagnosisCheck software_finding(const SoftwareProbe& probe, std::string label);
DiagnosisCheck check_software(std::vector<DiagnosisCheck> findings);

}  // namespace zarn::doctor
