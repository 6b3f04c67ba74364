/*
 * Judges the result of a device scan: whether devices were found, whether UDP devices share an IP,
 * and whether the host has an address in each device's subnet. Each question becomes a child
 * finding, and the worst child sets the status of the whole check. The lists of duplicates and
 * mismatches are collected in one detail record, which also drives the choice of findings and the
 * final summary. The IP questions are skipped when the scan holds no UDP device.
 */
#include "zarn/doctor/diagnosis/device/generic/discovery.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diagnosis/record_json.hpp"
#include "diagnosis/text.hpp"

namespace zarn::doctor {
namespace {

constexpr CheckLayer kLayer = CheckLayer::device;

// Returns the address in host byte order, so that prefix masks can be applied as plain numbers.
// Only dotted IPv4 passes, so an IPv6 address gives none.
std::optional<std::uint32_t> read_ipv4(std::string_view text) {
  const std::string s(trim(text));
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The prefix length after the "/": decimal (an optional "+" in front), at most 32.
std::optional<unsigned> read_prefix(std::string_view text) {
  // from_chars does not accept a plus sign, so it is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "24x", which from_chars alone would read as 24.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 32) return std::nullopt;
  return value;
}

bool host_address_matches(std::string_view host_address, std::string_view device_ip) {
  const auto slash = host_address.find('/');
  // An address without a prefix length has no known subnet and matches nothing.
  if (slash == std::string_view::npos) return false;
  const auto prefix = read_prefix(host_address.substr(slash + 1));
  if (!prefix) return false;
  const auto device = read_ipv4(device_ip);
  const auto host = read_ipv4(host_address.substr(0, slash));
  if (!device || !host) return false;
  // Prefix 0 covers every address, but only after both sides have been read as valid IPv4.
  if (*prefix == 0) return true;
  // For 24, 0xFFFFFFFF >> 24 is 0xFF and its complement is 0xFFFFFF00. A shift by 32 is undefined
  // for a 32-bit value, so 32 gets its mask directly.
  const std::uint32_t mask = *prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> *prefix);
  return (*device & mask) == (*host & mask);
}

// One matching address on any interface is enough. A device IP that cannot be read matches none
// and so counts as unreachable.
bool reachable(const std::vector<NetFact>& interfaces, std::string_view ip) {
  for (const auto& nic : interfaces) {
    for (const auto& address : nic.addresses) {
      if (host_address_matches(address, ip)) return true;
    }
  }
  return false;
}

DiagnosisCheck skipped_ip_finding(std::string label) {
  return new_finding(std::move(label), kLayer, CheckStatus::skip, "not attempted: no UDP devices");
}

}  // namespace

std::optional<CheckDetail> detail_of(const DiscoveryDetail& detail) { return record_json::detail(detail); }

// A failed scan gives a warning without children or detail, and an empty scan gives a warning with
// a single finding. The IP checks below run only when there is at least one device.
DiagnosisCheck check_device_discovery(const std::vector<NetFact>& interfaces,
                                      const std::expected<std::vector<ScannedDevice>, std::string>& scan) {
  if (!scan) {
    return new_check("device_discovery", "Device discovery", kLayer, CheckStatus::warn,
                     "device scan failed: " + scan.error());
  }
  const auto& devices = *scan;
  if (devices.empty()) {
    std::vector<DiagnosisCheck> children;
    children.push_back(new_finding("Devices found", kLayer, CheckStatus::warn, "no devices found"));
    return with_summary(group_check("device_discovery", "Device discovery", kLayer, std::move(children)),
                        "no devices found");
  }

  DiscoveryDetail detail{.scanned_device_count = devices.size()};
  // Pointers into the scan result, which is const and outlives this call, so they stay valid.
  std::vector<const ScannedDevice*> with_ip;
  for (const auto& d : devices) {
    if (ascii_lower(d.transport) != "udp") continue;
    // A UDP device without an IP is counted here but takes no part in the two IP checks.
    ++detail.udp_device_count;
    if (d.ip) with_ip.push_back(&d);
  }
  const bool no_udp = detail.udp_device_count == 0;

  std::vector<DiagnosisCheck> children;
  children.push_back(new_finding("Devices found", kLayer, CheckStatus::pass, fmt::format("{} device(s) found", devices.size())));

  // Duplicate IP: serial numbers in scan order per exact IP text; the map keeps the entries in byte order.
  std::map<std::string, std::vector<std::string>> by_ip;
  for (const auto* d : with_ip) by_ip[*d->ip].push_back(d->sn);
  std::size_t involved = 0;
  for (const auto& [ip, sns] : by_ip) {
    if (sns.size() < 2) continue;
    // Counts devices, not addresses: three devices on one IP and two on another give 5 involved
    // and two entries in the list.
    involved += sns.size();
    detail.duplicate_ips.push_back(fmt::format("{} (devices: {})", ip, fmt::join(sns, ", ")));
  }
  std::sort(detail.duplicate_ips.begin(), detail.duplicate_ips.end());
  // Tested first because without UDP devices the list is empty too, and the finding would
  // otherwise read as a pass. The subnet finding below follows the same order.
  if (no_udp) {
    children.push_back(skipped_ip_finding("Duplicate device IP"));
  } else if (detail.duplicate_ips.empty()) {
    children.push_back(pass_finding("Duplicate device IP", kLayer));
  } else {
    children.push_back(new_finding("Duplicate device IP", kLayer, CheckStatus::warn,
                                   fmt::format("{} device(s) involved in duplicate IP: {}", involved,
                                               fmt::join(detail.duplicate_ips, "; "))));
  }

  for (const auto* d : with_ip) {
    if (!reachable(interfaces, *d->ip)) detail.subnet_mismatches.push_back(fmt::format("{} ({})", d->sn, *d->ip));
  }
  if (no_udp) {
    children.push_back(skipped_ip_finding("Host subnet"));
  } else if (detail.subnet_mismatches.empty()) {
    children.push_back(pass_finding("Host subnet", kLayer));
  } else {
    children.push_back(with_fix(
        new_finding("Host subnet", kLayer, CheckStatus::warn,
                    fmt::format("{} device(s) not in same subnet as any host network interface: {}",
                                detail.subnet_mismatches.size(), fmt::join(detail.subnet_mismatches, ", "))),
        "ensure the host has a network interface in the same subnet as the device; check cables and IP configuration"));
  }

  // The status is settled before the summary, which depends on it, and the children are moved in
  // only after both.
  DiagnosisCheck check = new_check("device_discovery", "Device discovery", kLayer, worst_status_of(children), {});
  if (check.status == CheckStatus::pass) {
    check.summary = fmt::format("{} device(s) found, no issues", devices.size());
  } else if (!detail.duplicate_ips.empty() || !detail.subnet_mismatches.empty()) {
    std::vector<std::string_view> issues;
    if (!detail.duplicate_ips.empty()) issues.push_back("duplicate IP");
    if (!detail.subnet_mismatches.empty()) issues.push_back("subnet mismatch");
    check.summary = fmt::format("{} device(s) found, issues: {}", devices.size(), fmt::join(issues, ", "));
  } else {
    // Reached when the status is not pass although both lists are empty, which leaves the skipped
    // IP findings as the cause.
    check.summary = fmt::format("{} device(s) found, IP checks skipped (no UDP devices)", devices.size());
  }
  check.children = std::move(children);
  return with_detail(std::move(check), detail);
}

}  // namespace zarn::doctor
