/*
 * Feeds made-up interface lists to check_network and compares the status, summary, children and
 * JSON detail it returns, so the results do not depend on the machine's own adapters. One usable
 * interface passes, while none or two give a warning.
 */
#include "zarn/doctor/diagnosis/env/network.hpp"

#include <gtest/gtest.h>

namespace zarn::doctor {
namespace network_test {  // its own names in the unity unit it shares
namespace {

NetFact nic(std::string name, std::vector<std::string> addresses) {
  return {.interface = std::move(name), .mac_address = "00:11:22:33:44:55", .addresses = std::move(addresses), .mtu = 1500};
}

// Of the four interfaces three drop out, each raising a different counter, and eth0 remains. The
// address of wlan0 is a single blank, which counts as having no IP.
TEST(CheckNetwork, EachFilterRemovesOne) {
  const auto check = check_network({nic("lo", {"127.0.0.1/8"}), nic("docker0", {"172.17.0.1/16"}),
                                    nic("eth0", {"192.168.1.5/24", "fe80::1/64"}), nic("wlan0", {" "})});
  EXPECT_EQ(check.id, "env_network");
  EXPECT_EQ(check.label, "Network interfaces");
  EXPECT_EQ(check.status, CheckStatus::pass);
  EXPECT_EQ(check.summary, "1 interface: eth0 (192.168.1.5/24, fe80::1/64)");
  ASSERT_EQ(check.children.size(), 1u);
  EXPECT_EQ(check.children[0].label, "eth0 (192.168.1.5/24, fe80::1/64)");
  EXPECT_EQ(check.children[0].status, CheckStatus::pass);
  ASSERT_TRUE(check.detail);
  EXPECT_EQ(check.detail->dump(),
            R"({"total_interfaces":4,"valid_interfaces":[{"name":"eth0","mac":"00:11:22:33:44:55",)"
            R"("addresses":["192.168.1.5/24","fe80::1/64"],"mtu":1500}],"filtered_loopback":1,)"
            R"("filtered_virtual":1,"filtered_no_ip":1})");
}

TEST(CheckNetwork, LoopbackAndVirtualRules) {
  struct Case {
    NetFact nic;
    bool usable;
  };
  const Case cases[] = {
      {nic("eth1", {"127.0.0.2/8"}), false},   {nic("eth1", {"::1/128"}), false},
      {nic("lo0", {"10.0.0.1/8"}), false},     {nic("veth12", {"10.0.0.1/8"}), false},
      {nic("llw0", {"10.0.0.1/8"}), false},    {nic("myveth0", {"10.0.0.1/8"}), true},
      {nic("eth1", {"localhost/8"}), true},    {nic("eth1", {"128.0.0.1/8"}), true},
  };
  for (const auto& c : cases) {
    const auto check = check_network({c.nic});
    EXPECT_EQ(check.status == CheckStatus::pass, c.usable) << c.nic.interface << " " << c.nic.addresses[0];
  }
}

TEST(CheckNetwork, TwoUsableAndNone) {
  const auto two = check_network({nic("eth0", {"192.168.1.5/24"}), nic("eth1", {"10.0.0.2/8"})});
  EXPECT_EQ(two.status, CheckStatus::warn);
  EXPECT_EQ(two.summary, "2 interfaces, see interface count");
  // Two interface entries plus the added count entry, which comes last and carries the warning.
  ASSERT_EQ(two.children.size(), 3u);
  EXPECT_EQ(two.children[2].label, "Interface count");
  EXPECT_EQ(two.children[2].status, CheckStatus::warn);
  EXPECT_EQ(two.children[2].summary, "2 interfaces — multiple interfaces may cause routing issues");

  const auto none = check_network({});
  EXPECT_EQ(none.status, CheckStatus::warn);
  EXPECT_EQ(none.summary, "no valid network interface found");
  EXPECT_TRUE(none.children.empty());
  // The detail is present even for an empty list, with each counter written as zero.
  EXPECT_EQ(none.detail->dump(),
            R"({"total_interfaces":0,"valid_interfaces":[],"filtered_loopback":0,"filtered_virtual":0,"filtered_no_ip":0})");
}

}  // namespace
}  // namespace network_test
}  // namespace zarn::doctor
