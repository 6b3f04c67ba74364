// The global resource list over connected simulated devices: the glove's frame transforms, each name once
// however many gloves provide it, and nothing from a hand alone.
#include <gtest/gtest.h>

#include "manager_support.hpp"
#include "zarn/sdk/manager/global_resources.hpp"

namespace zarn::sdk::test {
namespace global_resources_sim_test {  // its own names in the unity unit it shares
namespace {

std::vector<std::string> names(const std::vector<ResourceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

TEST(GlobalResources, TheGlovesTransformsOnceOverEveryDevice) {
  auto hand = start_sim("ZH2K0002");
  auto left = start_sim("ZG1J0001", sim::DeviceType::Glove);
  auto right = start_sim("ZG1K0003", sim::DeviceType::Glove);
  ASSERT_TRUE(hand && left && right);
  ManagerUnderTest m({hand.get(), left.get(), right.get()});
  ASSERT_TRUE(m.manager->connect_target(ConnectTarget::by_address(hand->udp_address()), "h", quick()));
  EXPECT_EQ(list_global_resources(*m.manager), std::vector<ResourceInfo>{}) << "a hand has none";

  for (auto [s, name] : {std::pair{left.get(), "l"}, std::pair{right.get(), "r"}}) {
    auto d = m.manager->connect_target(ConnectTarget::by_address(s->udp_address()), name, quick());
    ASSERT_TRUE(d) << d.error().to_string();
  }
  const auto global = list_global_resources(*m.manager);
  EXPECT_EQ(names(global), (std::vector<std::string>{"tf_static", "tf"}));
  for (const auto& r : global) {
    EXPECT_TRUE(r.can_sub) << r.name;
    EXPECT_FALSE(r.can_pub) << r.name;
    EXPECT_EQ(r.schema_id, 0x8004) << r.name;
  }
}

}  // namespace
}  // namespace global_resources_sim_test
}  // namespace zarn::sdk::test
