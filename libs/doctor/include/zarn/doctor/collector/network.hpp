#pragma once
// The host's network interfaces (getifaddrs, the MTU by SIOCGIFMTU, the byte counters from sysfs, else getifaddrs'
// link statistics), in the system's order.

#include <string>
#include <string_view>
#include <vector>

#include "zarn/doctor/collector/facts.hpp"

namespace zarn::doctor {

// Never fails: a host whose interface table cannot be read has none.
std::vector<NetFact> collect_network_interfaces();

// Only the vendor half of a MAC address: "a4:c3:f0:12:34:56" becomes "A4:C3:F0:00:00:00"; a text that is not six
// two-character parts stays as it is.
std::string shorten_mac(std::string_view mac);

}  // namespace zarn::doctor
