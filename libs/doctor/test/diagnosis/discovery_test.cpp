/*
 * Feeds made-up host addresses and scan results to the device discovery check and compares the
 * record it returns. A failed scan gives a bare warning; a finished one gives children, first the
 * device count, then duplicate addresses, then the host's subnets. The two address checks look at
 * UDP devices only, and their outcomes make up the parent's status and summary.
 */
#include "zarn/doctor/diagnosis/device/generic/discovery.hpp"

#include <gtest/gtest.h>

namespace zarn::doctor {
namespace diagnosis_discovery_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;
using Scan = std::expected<std::vector<ScannedDevice>, std::string>;

// One interface carries the whole list, so a case varies the addresses and not the number of
// interfaces.
std::vector<NetFact> host(std::vector<std::string> addresses) { return {NetFact{.interface = "eth0", .addresses = addresses}}; }

// The transport can be overridden to show that "UDP" in capitals is treated like "udp".
ScannedDevice udp(std::string sn, std::optional<std::string> ip, std::string transport = "udp") {
  return {std::move(sn), std::move(transport), std::move(ip)};
}

// An error and an empty scan both warn, but the empty one keeps a child that says so, while the
// error text goes into the summary alone.
TEST(CheckDeviceDiscovery, ScanErrorAndNoDevices) {
  const auto failed = check_device_discovery({}, Scan(std::unexpected("boom")));
  EXPECT_EQ(failed.status, warn);
  EXPECT_EQ(failed.summary, "device scan failed: boom");
  EXPECT_TRUE(failed.children.empty());
  EXPECT_FALSE(failed.detail);

  const auto none = check_device_discovery({}, Scan{});
  EXPECT_EQ(none.id, "device_discovery");
  EXPECT_EQ(none.status, warn);
  EXPECT_EQ(none.summary, "no devices found");
  ASSERT_EQ(none.children.size(), 1u);
  EXPECT_EQ(none.children[0].summary, "no devices found");
  EXPECT_FALSE(none.detail);
}

TEST(CheckDeviceDiscovery, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> host;
    std::vector<ScannedDevice> devices;
    // Parent first, then the second and third child, the order in which the cases list them.
    CheckStatus status, duplicate, subnet;
    std::string summary;
    // The defaults let a case leave out the texts of checks that have nothing to report.
    std::string duplicate_summary = {};
    std::string subnet_summary = {};
  };
  const Case cases[] = {
      {"usb only", {"192.168.1.5/24"}, {{"A", "usb", {}}, {"B", "usb", {}}}, skip, skip, skip,
       "2 device(s) found, IP checks skipped (no UDP devices)", "not attempted: no UDP devices",
       "not attempted: no UDP devices"},
      {"duplicate IP",
       {"192.168.1.5/24"},
       {udp("A", "192.168.1.10"), udp("B", "192.168.1.10", "UDP")},
       warn, warn, pass, "2 device(s) found, issues: duplicate IP",
       "2 device(s) involved in duplicate IP: 192.168.1.10 (devices: A, B)"},
      {"ipv6 host address skipped",
       {"192.168.1.5/24", "fe80::1/64"},
       {udp("C", "10.0.0.7")},
       warn, pass, warn, "1 device(s) found, issues: subnet mismatch", "",
       "1 device(s) not in same subnet as any host network interface: C (10.0.0.7)"},
      {"/0 matches all", {"192.168.1.5/0"}, {udp("C", "10.0.0.7")}, pass, pass, pass, "1 device(s) found, no issues"},
      {"/+24", {"10.0.0.5/+24"}, {udp("C", "10.0.0.7")}, pass, pass, pass, "1 device(s) found, no issues"},
      {"/32 exact", {"10.0.0.7/32"}, {udp("C", "10.0.0.7")}, pass, pass, pass, "1 device(s) found, no issues"},
      {"/33 never", {"10.0.0.5/33"}, {udp("C", "10.0.0.5")}, warn, pass, warn, "1 device(s) found, issues: subnet mismatch",
       "", "1 device(s) not in same subnet as any host network interface: C (10.0.0.5)"},
      {"no slash", {"10.0.0.5"}, {udp("C", "10.0.0.5")}, warn, pass, warn, "1 device(s) found, issues: subnet mismatch",
       "", "1 device(s) not in same subnet as any host network interface: C (10.0.0.5)"},
      {"not ipv4", {"10.0.0.5/8"}, {udp("C", "zarn.local")}, warn, pass, warn,
       "1 device(s) found, issues: subnet mismatch", "",
       "1 device(s) not in same subnet as any host network interface: C (zarn.local)"},
      {"no ip", {}, {udp("C", std::nullopt)}, pass, pass, pass, "1 device(s) found, no issues"},
      {"both issues",
       {"192.168.1.5/24"},
       {udp("B", "10.1.1.1"), udp("A", "10.1.1.1"), udp("C", "192.168.1.9"), udp("D", "192.168.1.9")},
       warn, warn, warn, "4 device(s) found, issues: duplicate IP, subnet mismatch",
       "4 device(s) involved in duplicate IP: 10.1.1.1 (devices: B, A); 192.168.1.9 (devices: C, D)",
       "2 device(s) not in same subnet as any host network interface: B (10.1.1.1), A (10.1.1.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = check_device_discovery(host(c.host), Scan(c.devices));
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.summary, c.summary);
    // Must hold before the children are read by index, so it stops the test instead of just
    // recording a failure.
    ASSERT_EQ(check.children.size(), 3u);
    EXPECT_EQ(check.children[0].summary, std::to_string(c.devices.size()) + " device(s) found");
    EXPECT_EQ(check.children[1].label, "Duplicate device IP");
    EXPECT_EQ(check.children[1].status, c.duplicate);
    EXPECT_EQ(check.children[1].summary, c.duplicate_summary);
    EXPECT_EQ(check.children[2].label, "Host subnet");
    EXPECT_EQ(check.children[2].status, c.subnet);
    EXPECT_EQ(check.children[2].summary, c.subnet_summary);
    // The advice about cables and interfaces comes with a subnet warning; a duplicate address
    // alone brings none.
    EXPECT_EQ(check.children[2].fix.has_value(), c.subnet == warn);
    EXPECT_TRUE(check.detail);
  }
}

TEST(CheckDeviceDiscovery, Detail) {
  const auto check = check_device_discovery(host({"192.168.1.5/24"}),
                                            Scan({udp("A", "10.1.1.1"), udp("B", "10.1.1.1"), {"U", "usb", {}}}));
  // The raw strings need the delimiter j because the text contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(check.detail->dump(),
            R"j({"scanned_device_count":3,"udp_device_count":2,"duplicate_ips":["10.1.1.1 (devices: A, B)"],)j"
            R"j("subnet_mismatches":["A (10.1.1.1)","B (10.1.1.1)"]})j");
  EXPECT_EQ(check.children[2].fix,
            "ensure the host has a network interface in the same subnet as the device; check cables and IP configuration");
}

}  // namespace
}  // namespace diagnosis_discovery_test
}  // namespace zarn::doctor
