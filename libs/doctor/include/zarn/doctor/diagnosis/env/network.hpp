/*
 * Declares the records and entry points of the interface check: check_network takes the collected
 * NetFact list and returns a DiagnosisCheck, and NetworkDetail is the structured detail behind it.
 * Both records describe their JSON form in a static fields() listing, so a new member reaches the
 * output only when it is listed there too.
 */
#pragma once
// The network-interface check ("env_network"): has the host exactly one usable interface (not loopback, not
// virtual, with an address) for reaching devices. Pure computation on the collected interfaces.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/collector/facts.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::doctor {

struct InterfaceInfo {
  std::string name = {};
  std::string mac = {};
  std::vector<std::string> addresses = {};
  std::uint64_t mtu = 0;

  // No rule is passed, so the default Rule::Always applies: the key stays in the output even when
  // mac or addresses is empty.
  static constexpr auto fields() {
    return core::FieldList{field("name", &InterfaceInfo::name), field("mac", &InterfaceInfo::mac),
                           field("addresses", &InterfaceInfo::addresses), field("mtu", &InterfaceInfo::mtu)};
  }
};

struct NetworkDetail {
  std::uint64_t total_interfaces = 0;
  // Holds whole InterfaceInfo records, whose own fields() gives the keys of the nested objects.
  std::vector<InterfaceInfo> valid_interfaces = {};
  std::uint64_t filtered_loopback = 0;
  std::uint64_t filtered_virtual = 0;
  std::uint64_t filtered_no_ip = 0;

  static constexpr auto fields() {
    return core::FieldList{field("total_interfaces", &NetworkDetail::total_interfaces),
                           field("valid_interfaces", &NetworkDetail::valid_interfaces),
                           field("filtered_loopback", &NetworkDetail::filtered_loopback),
                           field("filtered_virtual", &NetworkDetail::filtered_virtual),
                           field("filtered_no_ip", &NetworkDetail::filtered_no_ip)};
  }
};
std::optional<CheckDetail> detail_of(const NetworkDetail& detail);

DiagnosisCheck check_network(const std::vector<NetFact>& interfaces);

}  // namespace zarn::doctor
