#pragma once
// The device discovery check ("device_discovery"): were devices found, do two network devices share an IP
// address, and has the host an address on each network device's subnet. Pure computation on the scan result.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/collector/facts.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::doctor {

// One scanned device: a network device when its transport is "udp" in any letter case.
struct ScannedDevice {
  std::string sn = {};
  std::string transport = {};
  std::optional<std::string> ip = {};
};

struct DiscoveryDetail {
  std::uint64_t scanned_device_count = 0;
  std::uint64_t udp_device_count = 0;
  std::vector<std::string> duplicate_ips = {};
  std::vector<std::string> subnet_mismatches = {};

  static constexpr auto fields() {
    return core::FieldList{field("scanned_device_count", &DiscoveryDetail::scanned_device_count),
                           field("udp_device_count", &DiscoveryDetail::udp_device_count),
                           field("duplicate_ips", &DiscoveryDetail::duplicate_ips),
                           field("subnet_mismatches", &DiscoveryDetail::subnet_mismatches)};
  }
};
std::optional<CheckDetail> detail_of(const DiscoveryDetail& detail);

// The host's interfaces (only their addresses, "{address}/{prefix length}", are read) and the scan: its devices,
// or its error text.
DiagnosisCheck check_device_discovery(const std::vector<NetFact>& interfaces,
                                      const std::expected<std::vector<ScannedDevice>, std::string>& scan);

}  // namespace zarn::doctor
