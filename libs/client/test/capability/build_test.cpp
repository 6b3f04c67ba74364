/*
 * Checks how build_capability merges resource lists by node type, expands them for each node into
 * full paths, and indexes those paths. Most cases install a log capture before the call, because
 * the messages about dropped duplicates, merges and collisions are compared as exact text and
 * order. Changing a message's wording or the order of the build steps therefore breaks these
 * tests.
 */
#include "zarn/client/capability/build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr std::string_view kTarget = "zarn_client::capability";

// A descriptor with its last three fields zero, for cases that look just at ids, paths and
// merging.
ResourceDescriptor res(std::uint16_t id, std::string path, std::uint16_t schema = 0) {
  return ResourceDescriptor{std::move(path), id, schema, 0, 0, 0};
}

std::vector<std::uint16_t> ids_of(const NodeTypeEntry& t) {
  std::vector<std::uint16_t> out;
  for (const auto& r : t.resources) out.push_back(r.resource_id);
  return out;
}

// Keeps the order of the records, which the comparisons below rely on. Records of other targets
// are left out, so unrelated logging does not disturb them.
std::vector<std::string> messages(const log::Capture& cap, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == kTarget && r.level == level) out.push_back(r.message);
  }
  return out;
}

TEST(BuildCapability, LaterEntryOfATypeAddsOnlyNewResourceIdsAndLogsWhatItDrops) {
  log::Capture cap;
  auto c = build_capability({{{res(0x10, "a"), res(0x11, "b")}, 3}, {{res(0x11, "b2"), res(0x12, "c")}, 3}}, {});

  ASSERT_EQ(c.node_types.size(), 1u);
  const auto& t = c.node_types.at(3);
  // 0x11 is already there from the first entry, so the second adds just 0x12: 2 before, 2
  // incoming, 1 dropped, 3 after.
  EXPECT_EQ(ids_of(t), (std::vector<std::uint16_t>{0x10, 0x11, 0x12}));
  // The first path wins; "b2" went with the dropped duplicate.
  EXPECT_EQ(t.resources[1].path, "b");
  EXPECT_EQ(messages(cap, log::Level::Debug),
            (std::vector<std::string>{
                "capability dedup: type_id=3 dropped resource_id=0x0011 path='b2' (dup)",
                "capability dedup: type_id=3 incoming=2 before=2 after=3 dropped=1",
                "capability merge: type_id=3 total 3 resources",
                "capability built: resource_list=0, path_index=0, nodes=0",
            }));
  EXPECT_TRUE(messages(cap, log::Level::Warn).empty());
}

TEST(BuildCapability, FirstEntryOfATypeIsTakenAsItIsAndAMergeWithoutDuplicatesLogsNoDedup) {
  log::Capture cap;
  auto c = build_capability({{{res(0x10, "a"), res(0x10, "a_again")}, 1}, {{res(0x11, "b")}, 1}, {{res(0x10, "x")}, 2}},
                            {});
  // Both 0x10 of the first entry stay, since duplicates are looked for only when a later entry of
  // the type is merged in. Type 2 has its own 0x10, which type 1 does not affect.
  EXPECT_EQ(ids_of(c.node_types.at(1)), (std::vector<std::uint16_t>{0x10, 0x10, 0x11}));
  EXPECT_EQ(ids_of(c.node_types.at(2)), (std::vector<std::uint16_t>{0x10}));
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "capability dedup"), 0u);
  // One merge record per type, in type id order.
  auto debug = messages(cap, log::Level::Debug);
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], "capability merge: type_id=1 total 3 resources");
  EXPECT_EQ(debug[1], "capability merge: type_id=2 total 1 resources");
}

// Leading slashes go from both parts, trailing ones stay, and a slash joins the two only when
// neither is empty. So "/hand/" becomes "hand/", and joined to "joint_command" it has two slashes
// in the middle.
TEST(BuildCapability, FullPathDropsLeadingSlashesOnlyAndJoinsWithOneSlash) {
  struct Case {
    std::string_view node, resource, full;
  } cases[] = {
      {"/hand/", "/joint_command", "hand//joint_command"},
      {"", "rate/request", "rate/request"},
      {"//glove", "", "glove"},
      {"/", "///", ""},
      {"left", "imu/raw", "left/imu/raw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_full_path(c.node, c.resource), c.full) << c.node << " + " << c.resource;
  }
}

TEST(BuildCapability, NodesExpandTheirTypesResourcesInOrderIntoEntries) {
  ResourceDescriptor joint{"/joint_command", 0x20, 300, access::kSet | access::kSub, 2, 1};
  ResourceDescriptor rate{"rate/request", 0x21, 7, access::kGet, 3, 0};
  auto c = build_capability({{{joint, rate}, 5}}, {{"/hand/", 9, 5}, {"", 4, 5}});

  // Two nodes of type 5 with two resources each give four entries, node by node in input order,
  // with the resources in the order of the type.
  ASSERT_EQ(c.resources.size(), 4u);
  ResourceEntry first = c.resources[0];
  EXPECT_EQ(first.path, "hand//joint_command");
  EXPECT_EQ(first.resource_id, 0x20);
  EXPECT_EQ(first.node_id, 9);
  EXPECT_EQ(first.schema_id, 300);
  EXPECT_EQ(first.internal, 1);
  EXPECT_EQ(first.format, static_cast<std::uint8_t>(PayloadFormat::Postcard));
  EXPECT_EQ(first.source, 0);
  EXPECT_EQ(first.access, access::kSet | access::kSub);
  EXPECT_FALSE(first.json_schema.has_value());
  EXPECT_EQ(c.resources[1].path, "hand//rate/request");  // the trailing slash of the name stays
  EXPECT_EQ(c.resources[2].path, "joint_command");
  EXPECT_EQ(c.resources[3].path, "rate/request");
  EXPECT_EQ(c.resources[3].node_id, 4);
  // The four paths differ, so each has its own index entry although the resource ids repeat
  // between nodes.
  EXPECT_EQ(c.path_index.size(), 4u);
  EXPECT_EQ(c.path_index.at("rate/request"), 0x21);
  EXPECT_FALSE(c.rate_capabilities.has_value());
  EXPECT_FALSE(c.hardware_capability.has_value());
}

TEST(BuildCapability, APathCollisionWarnsKeepsTheNewIdAndBothEntries) {
  log::Capture cap;
  auto c = build_capability({{{res(0x20, "status")}, 1}, {{res(0x21, "/status"), res(0x22, "other")}, 2}},
                            {{"dev", 1, 1}, {"dev", 2, 2}});

  EXPECT_EQ(messages(cap, log::Level::Warn),
            (std::vector<std::string>{"capability path collision: 'dev/status' overwritten: old_id=0x0020 -> new_id=0x0021"}));
  // The index holds one id per path and the later one wins, while the resource list keeps both
  // entries: three resources, two indexed paths.
  EXPECT_EQ(c.path_index.at("dev/status"), 0x21);
  ASSERT_EQ(c.resources.size(), 3u);
  EXPECT_EQ(c.resources[0].path, "dev/status");
  EXPECT_EQ(c.resources[0].resource_id, 0x20);
  EXPECT_EQ(c.resources[1].path, "dev/status");
  EXPECT_EQ(c.resources[1].resource_id, 0x21);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "capability built: resource_list=3, path_index=2, nodes=2"));
}

TEST(BuildCapability, TheSamePathWithTheSameIdDoesNotWarn) {
  log::Capture cap;
  // "n" and "/n" both lead to "n/x" with id 0x30, so the index entry is written again with the
  // same value and there is no collision to report.
  auto c = build_capability({{{res(0x30, "x")}, 1}}, {{"n", 1, 1}, {"/n", 2, 1}});
  EXPECT_TRUE(messages(cap, log::Level::Warn).empty());
  EXPECT_EQ(c.resources.size(), 2u);
  EXPECT_EQ(c.path_index.size(), 1u);
}

TEST(BuildCapability, ANodeOfAnUnlistedTypeHasNoResourcesButIsKeptAndALaterNodeReplacesItsId) {
  log::Capture cap;
  // Type 42 is not in the list, so "ghost" adds no resources. Nodes are kept by id, so "second"
  // replaces "first" under 3, but the entries of both were already expanded.
  auto c = build_capability({{{res(1, "a")}, 1}}, {{"ghost", 7, 42}, {"first", 3, 1}, {"second", 3, 1}});
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_EQ(c.nodes.at(7), (NodeEntry{"ghost", 7, 42}));
  EXPECT_EQ(c.nodes.at(3).name, "second");
  ASSERT_EQ(c.resources.size(), 2u);  // both nodes with id 3 keep their entries
  EXPECT_EQ(c.resources[0].path, "first/a");
  EXPECT_EQ(c.resources[1].path, "second/a");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "capability built: resource_list=2, path_index=2, nodes=2"));
}

TEST(BuildCapability, EmptyInputsGiveAnEmptyCapabilityAndZeroCounts) {
  log::Capture cap;
  auto c = build_capability({}, {});
  EXPECT_EQ(c, DeviceCapability{});
  // The closing summary is logged even with nothing to build, and no merge record comes before it
  // as there are no types.
  EXPECT_EQ(messages(cap, log::Level::Debug),
            (std::vector<std::string>{"capability built: resource_list=0, path_index=0, nodes=0"}));
}

}  // namespace
}  // namespace zarn::client
