// The host half of the checkup: the software versions, the operating system and the network interfaces, with
// ids for the findings that the library leaves without one (reports and usage events key on them).
#include <cstdio>

#include "commands/doctor/default_item.hpp"
#include "zarn/doctor/collector/network.hpp"
#include "zarn/doctor/collector/software.hpp"
#include "zarn/doctor/collector/system.hpp"
#include "zarn/doctor/diagnosis/env/network.hpp"
#include "zarn/doctor/diagnosis/env/software.hpp"
#include "zarn/doctor/diagnosis/env/system.hpp"

namespace zarn::cli::doctor {
namespace {

using zarn::doctor::DiagnosisCheck;

// Ids go by position, so `kIds` must keep the order of `kLabels` in `collect_host_checks`. The
// position advances even past a finding that has its own id, so the later ones stay aligned;
// findings after the third are left as they are.
void name_software_findings(DiagnosisCheck& check) {
  static constexpr std::string_view kIds[] = {"sw_cli", "sw_sdk", "sw_verude"};
  std::size_t next = 0;
  for (auto& finding : check.children) {
    if (next == std::size(kIds)) break;
    if (finding.id.empty()) finding.id = std::string(kIds[next]);
    ++next;
  }
}

void name_os_finding(DiagnosisCheck& check) {
  for (auto& finding : check.children) {
    if (finding.id.empty() && finding.label == "OS") finding.id = "env_system_os";
  }
}

void name_network_findings(DiagnosisCheck& check) {
  // One counter for the whole check, so that summaries are numbered across all its findings.
  std::size_t summaries = 0;
  for (auto& finding : check.children) {
    if (finding.id.empty()) finding.id = network_finding_id(finding.label, summaries);
  }
}

}  // namespace

std::string network_finding_id(std::string_view title, std::size_t& summary_index) {
  const auto cut = title.find(" (");
  if (cut == std::string_view::npos) {
    // The first summary has no number: 0 gives "env_network_summary", 1 gives
    // "env_network_summary_1".
    const std::size_t index = summary_index++;
    return index == 0 ? "env_network_summary" : "env_network_summary_" + std::to_string(index);
  }
  std::string id = "env_network_";
  // "br-lan (up)" gives "env_network_br_2dlan". An underscore is escaped as well, to "_5f", so a
  // bare "_" in this part always starts an escape.
  for (const char ch : title.substr(0, cut)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      id += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else {
      // Room for "_", two hex digits and the closing null; the unsigned char keeps the value
      // within two digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      id += hex;
    }
  }
  return id;
}

std::vector<DiagnosisCheck> collect_host_checks(std::chrono::milliseconds software_budget) {
  static constexpr std::string_view kLabels[] = {"CLI", "SDK", "Verude"};
  std::vector<DiagnosisCheck> findings;
  const auto probes = zarn::doctor::collect_software(software_budget);
  // Stops at the shorter of probes and labels, so a probe without a label is left out.
  for (std::size_t i = 0; i < probes.size() && i < std::size(kLabels); ++i) {
    findings.push_back(zarn::doctor::software_finding(probes[i], std::string(kLabels[i])));
  }
  std::vector<DiagnosisCheck> checks;
  checks.push_back(zarn::doctor::check_software(std::move(findings)));
  // Each naming step works on `checks.back()`, so it must directly follow the push of its own
  // check.
  name_software_findings(checks.back());
  checks.push_back(zarn::doctor::check_os(zarn::doctor::collect_system_facts()));
  name_os_finding(checks.back());
  checks.push_back(zarn::doctor::check_network(zarn::doctor::collect_network_interfaces()));
  name_network_findings(checks.back());
  return checks;
}

}  // namespace zarn::cli::doctor
