// The real UDP scan (every interface, 255.255.255.255:50000), run by tests/netns/with-devices.sh in a
// namespace whose only interfaces lead to the simulators' namespaces. ZARN_EXPECT_SNS lists the
// serial numbers the simulators carry, one per device namespace, in device order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/scan.hpp"

namespace zarn::client {
namespace {

std::vector<std::string> split(const char* text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text ? text : "");
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

TEST(NetnsScan, EveryDeviceBehindEveryInterfaceOncePerSerialNumber) {
  const auto device_ips = split(std::getenv("ZARN_NETNS_DEVICE_IPS"), ' ');
  const auto host_ips = split(std::getenv("ZARN_NETNS_HOST_IPS"), ' ');
  const auto sns = split(std::getenv("ZARN_EXPECT_SNS"), ',');
  ASSERT_FALSE(device_ips.empty()) << "run by tests/netns/with-devices.sh";
  ASSERT_EQ(device_ips.size(), sns.size());
  ASSERT_EQ(device_ips.size(), host_ips.size());

  // The device namespaces carrying each serial number: its one record points into one of them.
  std::map<std::string, std::vector<std::size_t>> carriers;
  for (std::size_t i = 0; i < sns.size(); ++i) carriers[sns[i]].push_back(i);

  DiscoveryOptions o;  // the production UDP route; no serial ports, no Zenoh
  o.usb.list_ports = []() -> std::expected<std::vector<SerialPortInfo>, std::string> { return {}; };
  o.zenoh_scan = [] { return std::vector<DiscoveryRecord>{}; };
  const auto records = discovery_scan(o);

  ASSERT_EQ(records.size(), carriers.size());
  std::set<std::string> seen;
  for (const auto& r : records) {
    ASSERT_TRUE(r.sn);
    ASSERT_TRUE(carriers.contains(*r.sn)) << *r.sn;
    EXPECT_TRUE(seen.insert(*r.sn).second) << *r.sn;
    EXPECT_EQ(r.transport, TransportKind::Udp);
    EXPECT_EQ(r.device_type, DeviceType::Zh2Hand);
    // The address and the interface of the reply belong to the same veth pair.
    const auto& at = carriers.at(*r.sn);
    const bool matched = std::any_of(at.begin(), at.end(), [&](std::size_t i) {
      return r.address.starts_with(device_ips[i] + ":") && r.local_ip == host_ips[i];
    });
    EXPECT_TRUE(matched) << r.address << " via " << r.local_ip.value_or("?");
  }
}

}  // namespace
}  // namespace zarn::client
