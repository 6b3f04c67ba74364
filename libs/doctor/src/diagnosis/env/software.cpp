/*
 * Turns the result of each software probe into a finding, then folds the findings into one
 * environment check. software_finding chooses a status from the probe's state and, for installed
 * software, from a semantic version comparison, and attaches the probe's data as detail.
 * check_software expects finished findings and gives the group its own summary. The two are tied
 * by kUpgradeFix: a finding carries it when an update is available, and the group takes it over.
 */
#include "zarn/doctor/diagnosis/env/software.hpp"

#include <fmt/format.h>

#include "diagnosis/record_json.hpp"
#include "zarn/doctor/collector/software.hpp"

namespace zarn::doctor {
namespace {

// The installed version, with the commit's first 8 characters when there is a real one.
std::string shown_version(const SoftwareCurrent& current) {
  // substr clamps its count, so a commit shorter than 8 characters is shown whole.
  if (!current.commit || *current.commit == "unknown") return current.version;
  return fmt::format("{} ({})", current.version, current.commit->substr(0, 8));
}

// Precedence alone: build metadata does not order versions.
bool older(core::SemVer a, core::SemVer b) {
  // The parameters are copies, so the caller's versions keep their build part. With it cleared,
  // 1.4.0+5 is not older than 1.4.0+9 and counts as up to date.
  a.build.clear();
  b.build.clear();
  return a < b;
}

}  // namespace

std::optional<CheckDetail> detail_of(const SoftwareDetail& detail) { return record_json::detail(detail); }

DiagnosisCheck software_finding(const SoftwareProbe& probe, std::string label) {
  const SoftwareCurrent& current = probe.current;
  // The latest version goes into the detail before the state is looked at, so failed and
  // not_installed findings record it too.
  SoftwareDetail detail{.software = std::string(to_string(probe.kind)), .latest_version = probe.latest};
  DiagnosisCheck finding;
  switch (current.state) {
    case SoftwareState::failed:
      detail.error = current.message;
      finding = new_finding(std::move(label), CheckLayer::env, CheckStatus::warn,
                            "failed to check software version: " + current.message);
      break;
    case SoftwareState::not_installed:
      finding = new_finding(std::move(label), CheckLayer::env, CheckStatus::skip,
                            "not installed or version undetectable (skipped): " + current.message);
      break;
    case SoftwareState::installed: {
      detail.current_version = current.version;
      detail.commit = current.commit;
      const std::string shown = shown_version(current);
      if (!probe.latest) {
        finding = new_finding(std::move(label), CheckLayer::env, CheckStatus::warn, shown + " (unable to check latest version)");
        break;
      }
      const auto installed = parse_version(current.version);
      const auto latest = parse_version(*probe.latest);
      // Text that does not parse as a version gives a warning that quotes both values, never a
      // pass.
      if (!installed || !latest) {
        finding = new_finding(std::move(label), CheckLayer::env, CheckStatus::warn,
                              fmt::format("unable to compare versions ({} vs {})", shown, *probe.latest));
      } else if (older(*installed, *latest)) {
        finding = with_fix(new_finding(std::move(label), CheckLayer::env, CheckStatus::warn,
                                       fmt::format("{} < {} (update available)", shown, *probe.latest)),
                           std::string(kUpgradeFix));
      } else {
        // Reached for equal versions and also for an installed version ahead of the latest, such
        // as 1.5.0 against 1.4.2.
        finding = new_finding(std::move(label), CheckLayer::env, CheckStatus::pass, shown + " (up to date)");
      }
      break;
    }
  }
  return with_detail(std::move(finding), detail);
}

DiagnosisCheck check_software(std::vector<DiagnosisCheck> findings) {
  if (findings.empty()) {
    return new_check("env_software", "Software", CheckLayer::env, CheckStatus::skip, "no software version checked");
  }
  bool upgrade = false;
  for (auto& f : findings) {
    // The fix moves from the findings to the group, so it is offered once however many need it.
    // This has to happen before the findings are moved into group_check.
    upgrade = upgrade || f.fix == kUpgradeFix;
    f.fix.reset();
  }
  DiagnosisCheck check = group_check("env_software", "Software", CheckLayer::env, std::move(findings));
  switch (check.status) {
    case CheckStatus::pass: check.summary = "all up to date"; break;
    case CheckStatus::warn: check.summary = "updates available or unable to verify latest"; break;
    case CheckStatus::fail: check.summary = "software version check failed"; break;
    case CheckStatus::skip: check.summary = "version info incomplete"; break;
  }
  if (upgrade) check.fix = std::string(kUpgradeFix);
  return check;
}

}  // namespace zarn::doctor
