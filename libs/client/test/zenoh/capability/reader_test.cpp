// Reading a shared device's capability: through the pages a bridge builds, through a full record, and
// the failures that end a read.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/capability/reader.hpp"
#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {
namespace {

using Replies = std::expected<std::vector<PageBytes>, ClientError>;
using Reply = std::expected<PageBytes, ClientError>;

PageBytes page_bytes_of(std::string_view s) { return PageBytes(s.begin(), s.end()); }
ClientError refused(std::string text = "unsupported capability query") {
  return ClientError::with_text(ClientError::Kind::Protocol, std::move(text));
}

// A querier of the pages a bridge serves, keeping the parameters of every query.
struct Served {
  CapabilityPages pages;
  std::vector<std::string> asked;

  explicit Served(const ZenohCapabilityResponse& record)
      : pages(build_bridge_capability_pages(page_bytes_of(write_json(record))).value()) {}

  Reply answer(std::string_view params) {
    asked.emplace_back(params);
    const PageBytes* reply = select_capability_reply(pages, params);
    if (!reply) return std::unexpected(refused());
    return *reply;
  }
  CapabilitySource source() {
    return {.summary = [this](std::string_view p) -> Replies {
              auto r = answer(p);
              if (!r) return std::unexpected(r.error());
              return std::vector<PageBytes>{*r};
            },
            .page = [this](std::string_view p) { return answer(p); }};
  }
};

// A querier with answers given by the test: parameters -> reply (an absent key fails the query).
CapabilitySource scripted(std::map<std::string, std::string> answers, std::vector<std::string>* asked = nullptr) {
  auto one = [answers, asked](std::string_view p) -> Reply {
    if (asked) asked->emplace_back(p);
    auto it = answers.find(std::string(p));
    if (it == answers.end()) return std::unexpected(refused());
    return page_bytes_of(it->second);
  };
  return {.summary = [one](std::string_view p) -> Replies {
            auto r = one(p);
            if (!r) return std::unexpected(r.error());
            return std::vector<PageBytes>{*r};
          },
          .page = one};
}

std::string protocol_text(const std::expected<ZenohCapability, ClientError>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().kind, ClientError::Kind::Protocol);
  return r.error().text;
}

struct Row {
  std::string path;
  std::uint16_t resource_id, schema_id;
  std::uint8_t access, internal, format;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << r.path << " id=" << r.resource_id << " schema=" << r.schema_id << " access=" << int(r.access)
             << " internal=" << int(r.internal) << " format=" << int(r.format);
  }
};
std::vector<Row> rows(const DeviceCapability& t) {
  std::vector<Row> out;
  for (const auto& r : t.resources) out.push_back({r.path, r.resource_id, r.schema_id, r.access, r.internal, r.format});
  std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.resource_id < b.resource_id; });
  return out;
}

TEST(CapabilityReader, ThePagesOfABridgeGiveBackItsRecord) {
  ZenohCapabilityResponse record;
  record.serial_number = "ZH2K0001";
  record.firmware_version = "2.8.0";
  record.resources = {
      {.path = "/hand/joint_command", .schema_id = 17, .can_pub = true, .serde_format = "le_bytes"},
      {.path = "joint_command", .schema_id = 17, .can_pub = true},
      {.path = "hw_version", .schema_id = 283, .can_get = true, .internal = true},
      {.path = "hand", .schema_id = 330, .can_sub = true, .serde_format = "json"},
      {.path = "tactile/frame/", .schema_id = 256, .can_get = true, .can_set = true, .can_exec = true},
  };
  record.nodes = {{"/hand"}, {"tactile"}};
  Served served(record);
  auto cap = read_zenoh_capability(served.source());
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();

  EXPECT_EQ(cap->summary.serial_number, "ZH2K0001");
  EXPECT_EQ(cap->summary.flag, kPostcardPages);
  EXPECT_EQ(served.asked, (std::vector<std::string>{"kind=summary", "kind=node_types&index=0", "kind=node_types&index=1",
                                                    "kind=node_types&index=2", "kind=nodes&index=0"}));
  // Pages carry no encoding: postcard, but for the legacy joint command of the root.
  EXPECT_EQ(rows(cap->table), (std::vector<Row>{{"hand/joint_command", 1, 17, 0x08, 0, 0},
                                                {"joint_command", 2, 314, 0x08, 0, 2},
                                                {"hw_version", 3, 283, 0x01, 1, 0},
                                                {"hand", 4, 330, 0x04, 0, 0},
                                                {"tactile/frame", 5, 256, 0x13, 0, 0}}));
}

TEST(CapabilityReader, AnUnpagedRecordIsTheTable) {
  ZenohCapabilityResponse record;
  record.resources = {
      {.path = "/hand/pos", .schema_id = 9, .can_get = true, .serde_format = "JSON",
       .json_schema = core::json::Value(core::json::Object{{"type", "number"}})},
      {.path = "joint_command", .schema_id = 17, .can_pub = true, .serde_format = "postcard"},
      {.path = "joint_command", .schema_id = 314, .can_pub = true, .serde_format = "le_bytes"},
      {.path = "other", .schema_id = 5, .can_sub = true},
  };
  record.nodes = {{"x"}, {"/hand"}};
  std::vector<std::string> asked;
  // The summary query fails: the query without parameters gives the full record.
  auto cap = read_zenoh_capability(scripted({{"", write_json(record)}}, &asked));
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  EXPECT_EQ(asked, (std::vector<std::string>{"kind=summary", ""}));
  EXPECT_EQ(rows(cap->table), (std::vector<Row>{{"hand/pos", 1, 9, 0x01, 0, 1},
                                                {"joint_command", 2, 314, 0x08, 0, 2},
                                                {"joint_command", 3, 314, 0x08, 0, 2},
                                                {"other", 4, 5, 0x04, 0, 0}}));
  EXPECT_EQ(cap->table.resources[0].node_id, 2);
  EXPECT_EQ(cap->table.resources[3].node_id, 0);
  EXPECT_EQ(cap->table.resources[0].source, kSourceZenoh);
  EXPECT_EQ(cap->table.resources[0].json_schema, record.resources[0].json_schema);
  EXPECT_EQ(cap->table.nodes.at(2).name, "hand");
}

TEST(CapabilityReader, SummaryRepliesMergeWithTheIdentityOfTheFirstThatHasOne) {
  const CapabilitySource source{
      .summary = [](std::string_view) -> Replies {
        return std::vector<PageBytes>{page_bytes_of(R"({"resources":[{"path":"a"}],"nodes":[{"path":"n"}]})"),
                                      page_bytes_of(R"({"device_id":7,"serial_number":"S2","resources":[{"path":"b"}]})"),
                                      page_bytes_of(R"({"device_id":8,"serial_number":"S3"})")};
      },
      .page = nullptr};
  auto cap = read_zenoh_capability(source);
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  EXPECT_EQ(cap->summary.device_id, 7);
  EXPECT_EQ(cap->summary.serial_number, "S2");
  EXPECT_EQ(cap->summary.nodes, (std::vector<ZenohNodeEntry>{{"n"}}));
  ASSERT_EQ(cap->table.resources.size(), 2u);
  EXPECT_EQ(cap->table.resources[1].path, "b");
  EXPECT_EQ(cap->table.resources[1].resource_id, 2);

  auto none = merge_capability_pages({page_bytes_of("{}"), page_bytes_of(R"({"device_id":3})")});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->device_id, 0);  // nothing informative: the first reply's
}

TEST(CapabilityReader, JsonPagesAreMergedByTypeAndExpandedUnderEveryNodeOfTheType) {
  const std::string summary = R"({"flag":1})";
  const std::string type0 = R"({"current_index":0,"total_count":2,"node_types":[{"type_id":4,"resources":[)"
                            R"({"resource_id":1,"path":"pos","access":1,"schema_id":9,"default_priority":9}]}]})";
  const std::string type1 = R"({"total_count":2,"current_index":1,"node_types":[{"type_id":4,"resources":[)"
                            R"({"resource_id":2,"path":"","access":4}]}]})";
  const std::string nodes = R"({"total_count":1,"nodes":[{"node_id":1,"type_id":4,"path":"/left"},)"
                            R"({"node_id":2,"type_id":4,"path":"right"}]})";
  auto cap = read_zenoh_capability(scripted({{"kind=summary", summary},
                                             {"kind=node_types&index=0", type0},
                                             {"kind=node_types&index=1", type1},
                                             {"kind=nodes&index=0", nodes}}));
  ASSERT_TRUE(cap.has_value()) << cap.error().to_string();
  std::vector<std::string> paths;
  for (const auto& r : cap->table.resources) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"left/pos", "left", "right/pos", "right"}));
  EXPECT_EQ(cap->table.node_types.at(4).resources.at(0).default_priority, 2);  // 9 is no level
}

TEST(CapabilityReader, FailuresEndTheReadWithTheirText) {
  const std::string paged = R"({"flag":2})";
  std::array<std::uint8_t, 64> buf{};
  const auto type_page = [&](std::uint8_t total, std::uint8_t index) {
    NodeTypePage p{{0, total, index}, {{0, {*core::ResourceInfo::create(1, "r", 1, 9, 2)}}}};
    auto n = encode_node_type_page(p, buf).value();
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const auto node_page = [&](std::uint8_t total, std::uint8_t index) {
    NodeListPage p{{0, total, index}, {*core::NodeInfo::create(0, 0, "/")}};
    auto n = encode_node_list_page(p, buf).value();
    return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    std::string error;
    std::vector<std::string> asked{};  // checked when not empty
  };
  const std::string t0 = "kind=node_types&index=0", n0 = "kind=nodes&index=0";
  const Case cases[] = {
      {"no answer at all", {}, "Failed to get Zenoh capabilities: Protocol error: unsupported capability query"},
      {"a summary that is no record", {{"kind=summary", "[]"}},
       "Failed to parse capability page: invalid type: sequence, expected a map"},
      {"an unknown page encoding, once the first page is in", {{"kind=summary", R"({"flag":3})"}, {t0, "x"}},
       "Unsupported Zenoh capability node_types page encoding 3", {"kind=summary", t0}},
      {"a page that does not come", {{"kind=summary", paged}},
       "Failed to get Zenoh capability node_types page 0: Protocol error: unsupported capability query"},
      {"another page than asked for", {{"kind=summary", paged}, {t0, type_page(2, 1)}},
       "Zenoh capability node_types page index mismatch: requested 0, got 1"},
      {"a node-type page that is no postcard page", {{"kind=summary", paged}, {t0, std::string("\x00\x01", 2)}},
       "Failed to parse Zenoh capability node_types page 0 as postcard: Hit the end of buffer, expected more data"},
      {"a node page that is no postcard page", {{"kind=summary", paged}, {t0, type_page(1, 0)}, {n0, std::string(1, '\x80')}},
       "Failed to parse Zenoh capability nodes page 0 as postcard: Hit the end of buffer, expected more data"},
      {"a missing node page", {{"kind=summary", paged}, {t0, type_page(1, 0)}, {n0, node_page(2, 0)}},
       "Failed to get Zenoh capability nodes page 1: Protocol error: unsupported capability query"},
      {"a JSON page that does not read", {{"kind=summary", R"({"flag":1})"}, {t0, R"({"current_index":"0"})"}},
       "Failed to parse Zenoh capability node_types page 0: invalid type: string, expected u8 at `current_index`"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    EXPECT_EQ(protocol_text(read_zenoh_capability(scripted(c.answers, &asked))), c.error) << c.what;
    if (!c.asked.empty()) {
      EXPECT_EQ(asked, c.asked) << c.what;
    }
  }
  EXPECT_EQ(protocol_text(read_zenoh_capability({.summary = [](std::string_view) -> Replies { return {}; }})),
            "Zenoh capability response had no pages");

  // A count of 0 ends the walk after its page, as a count of 1 does.
  std::vector<std::string> asked;
  auto zero = read_zenoh_capability(scripted({{"kind=summary", paged}, {t0, type_page(0, 0)}, {n0, node_page(1, 0)}}, &asked));
  ASSERT_TRUE(zero.has_value()) << zero.error().to_string();
  EXPECT_EQ(asked, (std::vector<std::string>{"kind=summary", t0, n0}));
  EXPECT_EQ(zero->table.resources.size(), 1u);
}

// Generated capabilities of up to 300 resources and 40 nodes come back with their paths, ids and flags.
TEST(CapabilityReader, GeneratedCapabilitiesSurviveThePages) {
  std::mt19937 rng(84);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 60; ++round) {
    ZenohCapabilityResponse record;
    std::vector<std::string> nodes;
    const std::size_t node_count = pick(41);
    for (std::size_t i = 0; i < node_count; ++i) {
      // Nested names, some given twice or with slashes around them.
      std::string name = nodes.empty() || pick(3) == 0 ? "n" + std::to_string(pick(30)) : nodes[pick(nodes.size())] + "/s" + std::to_string(pick(4));
      if (name.size() > 24) name.resize(24);
      nodes.push_back(name);
      record.nodes.push_back({pick(4) == 0 ? "/" + name + "/" : name});
    }
    const std::size_t resource_count = pick(301);
    std::vector<std::string> expected_paths;
    for (std::size_t i = 0; i < resource_count; ++i) {
      std::string path = "r" + std::to_string(i);
      if (!nodes.empty() && pick(4) != 0) {
        const std::string& node = nodes[pick(nodes.size())];
        path = pick(8) == 0 ? node : node + "/" + path;
      }
      expected_paths.push_back(path);
      const auto bits = pick(32);
      record.resources.push_back({.path = pick(5) == 0 ? "/" + path : path,
                                  .schema_id = static_cast<std::uint16_t>(pick(70000) % 65536),
                                  .can_get = (bits & 1) != 0, .can_set = (bits & 2) != 0, .can_sub = (bits & 4) != 0,
                                  .can_pub = (bits & 8) != 0, .can_exec = (bits & 16) != 0, .internal = pick(2) == 0,
                                  .serde_format = "postcard"});
    }
    Served served(record);
    for (const auto& page : served.pages.paged->node_type_pages) ASSERT_LE(page.size(), kPageBufferSize);
    auto cap = read_zenoh_capability(served.source());
    ASSERT_TRUE(cap.has_value()) << cap.error().to_string();

    std::vector<Row> expected;
    for (std::size_t i = 0; i < resource_count; ++i) {
      const auto& e = record.resources[i];
      auto schema = e.schema_id;
      std::uint8_t format = 0;
      if (expected_paths[i] == "joint_command" && schema == 17) schema = 314, format = 2;
      expected.push_back({expected_paths[i], static_cast<std::uint16_t>(i + 1), schema,
                          static_cast<std::uint8_t>(e.can_get | e.can_set << 1 | e.can_sub << 2 | e.can_pub << 3 |
                                                    e.can_exec << 4),
                          static_cast<std::uint8_t>(e.internal), format});
    }
    ASSERT_EQ(rows(cap->table), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace zarn::client::zenoh
