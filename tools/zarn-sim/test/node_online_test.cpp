#include <gtest/gtest.h>

#include "zarn/core/postcard.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/node_online.hpp"

namespace zarn::sim::test {
namespace node_online_test {  // its own names in the unity unit it shares
namespace {

TEST(NodeOnlineScript, ParsesStepsAndNamesTheBadOne) {
  EXPECT_EQ(parse_node_online_script("0x10,16,fail"), (NodeOnlineScript{0x10u, 16u, std::nullopt}));
  EXPECT_EQ(parse_node_online_script("off"), NodeOnlineScript{});
  EXPECT_EQ(parse_node_online_script(""), NodeOnlineScript{});
  for (const char* bad : {"0x10,,1", "12x", "0x", "fail,-1", "4294967296"}) {
    auto parsed = parse_node_online_script(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().find("expected a u32 or 'fail'"), std::string::npos) << parsed.error();
  }
}

// GETs answer the steps in turn, the last one from then on; clearing brings the resource's own value back.
TEST(NodeOnlineScript, ReadsFollowTheScriptThenTheResourceAgain) {
  DeviceModel model(Identity{});  // a ZH2
  const auto own = model.resource("node_online");
  ASSERT_TRUE(own);
  set_node_online_script(model, {0x10u, std::nullopt, 0x01FFFFFFu});
  std::vector<std::optional<std::uint32_t>> seen;
  for (int i = 0; i < 4; ++i) {
    auto read = model.read(own->node_id, own->resource_id);
    if (!read) {
      EXPECT_EQ(read.error(), core::StatusCode::InternalError);
      seen.emplace_back(std::nullopt);
      continue;
    }
    seen.push_back(*core::deserialize_postcard<std::uint32_t>(read->value));
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint32_t>>{0x10u, std::nullopt, 0x01FFFFFFu, 0x01FFFFFFu}));
  EXPECT_EQ(node_online_reads(model), 4u);
  set_node_online_script(model, {});
  auto read = model.read(own->node_id, own->resource_id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, own->value);
}

}  // namespace
}  // namespace node_online_test
}  // namespace zarn::sim::test
