/*
 * Sorts network interfaces into loopback, virtual, address-less and usable, then turns the counts
 * into one check: a warning for none, a pass for exactly one, and a warning for several. The
 * usable ones become child findings, and the full tally travels along as the check's detail.
 */
#include "zarn/doctor/diagnosis/env/network.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diagnosis/record_json.hpp"
#include "diagnosis/text.hpp"
#include "zarn/core/loopback.hpp"

namespace zarn::doctor {
namespace {

constexpr std::array<std::string_view, 7> kVirtualPrefixes = {"docker", "veth", "virbr", "vmnet", "vboxnet", "awdl", "llw"};

bool is_loopback_interface(const NetFact& nic) {
  if (nic.interface == "lo" || nic.interface == "lo0") return true;
  for (const auto& address : nic.addresses) {
    const std::string_view a(address);
    if (core::is_loopback_host(a.substr(0, a.find('/')))) return true;
  }
  return false;
}

bool is_virtual_interface(const NetFact& nic) {
  for (const auto prefix : kVirtualPrefixes) {
    // Matching by prefix covers numbered names such as docker0.
    if (std::string_view(nic.interface).starts_with(prefix)) return true;
  }
  return false;
}

// An address made up of blanks counts as none.
bool has_address(const NetFact& nic) {
  for (const auto& address : nic.addresses) {
    if (!trim(address).empty()) return true;
  }
  return false;
}

std::string interface_label(const InterfaceInfo& nic) {
  return fmt::format("{} ({})", nic.name, fmt::join(nic.addresses, ", "));
}

}  // namespace

std::optional<CheckDetail> detail_of(const NetworkDetail& detail) { return record_json::detail(detail); }

DiagnosisCheck check_network(const std::vector<NetFact>& interfaces) {
  NetworkDetail detail{.total_interfaces = interfaces.size()};
  for (const auto& nic : interfaces) {
    // The first match wins, so an interface is counted once and the four tallies add up to
    // total_interfaces.
    if (is_loopback_interface(nic)) {
      ++detail.filtered_loopback;
    } else if (is_virtual_interface(nic)) {
      ++detail.filtered_virtual;
    } else if (!has_address(nic)) {
      ++detail.filtered_no_ip;
    } else {
      detail.valid_interfaces.push_back({nic.interface, nic.mac_address, nic.addresses, nic.mtu});
    }
  }

  const std::size_t n = detail.valid_interfaces.size();
  // The initial status and summary are the result for no usable interface; the branches below
  // replace them.
  DiagnosisCheck check = new_check("env_network", "Network interfaces", CheckLayer::env, CheckStatus::warn,
                                   "no valid network interface found");
  for (const auto& nic : detail.valid_interfaces) check.children.push_back(pass_finding(interface_label(nic), CheckLayer::env));
  if (n == 1) {
    check.status = CheckStatus::pass;
    check.summary = "1 interface: " + interface_label(detail.valid_interfaces.front());
  } else if (n >= 2) {
    check.children.push_back(new_finding("Interface count", CheckLayer::env, CheckStatus::warn,
                                         fmt::format("{} interfaces — multiple interfaces may cause routing issues", n)));
    // The count finding must already be among the children: the others all pass, so it alone
    // raises the result to a warning.
    check.status = worst_status_of(check.children);
    check.summary = fmt::format("{} interfaces, see interface count", n);
  }
  return with_detail(std::move(check), detail);
}

}  // namespace zarn::doctor
