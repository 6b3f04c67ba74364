// The JSON capability records: what the writers put out byte for byte, and what the readers accept.

#include <gtest/gtest.h>

#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {
namespace {

TEST(CapabilityRecords, WritersKeepTheDeclaredOrderAndLeaveOutWhatIsAbsent) {
  EXPECT_EQ(write_json(ZenohCapabilityResponse{}), R"({"device_id":0,"firmware_version":"","serial_number":""})");

  ZenohCapabilityResponse r;
  r.device_id = 2;
  r.firmware_version = "2.8.0";
  r.serial_number = "ZH2K\xFF" "1";  // invalid UTF-8 is replaced, never written raw
  r.uptime_s = 12;
  r.flag = 2;
  r.resources.push_back({.path = "hw_version", .schema_id = 283, .can_get = true, .serde_format = "postcard"});
  r.resources.push_back({.path = "gain", .can_set = true, .can_exec = true, .internal = true,
                         .json_schema = core::json::Value(core::json::Object{{"type", "number"}})});
  r.nodes.push_back({"hand"});
  EXPECT_EQ(write_json(r),
            R"({"device_id":2,"firmware_version":"2.8.0","serial_number":"ZH2K)" "\xEF\xBF\xBD" R"(1","uptime_s":12,"flag":2,)"
            R"("resources":[{"path":"hw_version","schema_id":283,"can_get":true,"can_set":false,"can_sub":false,)"
            R"("can_pub":false,"can_exec":false,"internal":false,"serde_format":"postcard","json_schema":null},)"
            R"({"path":"gain","schema_id":0,"can_get":false,"can_set":true,"can_sub":false,"can_pub":false,)"
            R"("can_exec":true,"internal":true,"serde_format":"","json_schema":{"type":"number"}}],)"
            R"("nodes":[{"path":"hand"}]})");
}

TEST(CapabilityRecords, WhatTheWritersWriteReadsBack) {
  ZenohCapabilityResponse r;
  r.device_id = 65535;
  r.serial_number = "GLV1";
  r.uptime_s = 1ULL << 40;
  r.flag = 1;
  r.resources.push_back({.path = "a/b", .schema_id = 9, .can_sub = true, .can_pub = true, .serde_format = "json",
                         .json_schema = core::json::Value(core::json::Array{core::json::Value::number("1"), "x"})});
  r.nodes.push_back({"a"});
  EXPECT_EQ(read_capability_response(write_json(r)), r);

  ZenohNodeTypePage types{3, 7, {{5, {{.resource_id = 1, .path = "p", .access = 0x1F, .schema_id = 300,
                                       .default_priority = 9, .internal = true}}},
                                 {6, {}}}};
  EXPECT_EQ(read_node_type_page(write_json(types)), types);
  ZenohNodeListPage nodes{0, 1, {{0, 0, "/"}, {7, 2, "hand"}}};
  EXPECT_EQ(read_node_list_page(write_json(nodes)), nodes);
}

TEST(CapabilityRecords, ReadersTakeAnyOrderIgnoreUnknownKeysAndApplyTheDefaults) {
  auto r = read_capability_response(
      R"({"nodes":[{"path":"/hand/","x":1}],"extra":{"deep":[1,2]},"resources":[{"encoding":"le_bytes","path":"p"},)"
      R"({"path":"q","serde_format":"json","encoding":"le_bytes","json_schema":null}],"serial_number":"S"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->device_id, 0);
  EXPECT_EQ(r->firmware_version, "");
  EXPECT_EQ(r->serial_number, "S");
  EXPECT_FALSE(r->uptime_s.has_value());
  EXPECT_FALSE(r->flag.has_value());
  ASSERT_EQ(r->resources.size(), 2u);
  EXPECT_EQ(r->resources[0], (ZenohCapabilityEntry{.path = "p", .serde_format = "le_bytes"}));
  EXPECT_EQ(r->resources[1].serde_format, "json");  // the proper key wins over its other name
  EXPECT_FALSE(r->resources[1].json_schema.has_value());
  EXPECT_EQ(r->nodes, (std::vector<ZenohNodeEntry>{{"/hand/"}}));
  EXPECT_EQ(read_capability_response("{}"), ZenohCapabilityResponse{});

  auto info = read_node_type_page(R"({"node_types":[{"resources":[{"path":"x","resource_id":4}],"type_id":1}]})");
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(info->node_types.at(0).resources.at(0),
            (ZenohResourceInfo{.resource_id = 4, .path = "x", .access = 0, .schema_id = 0, .default_priority = 2}));
}

TEST(CapabilityRecords, ReadersRefuseWhatDoesNotFitTheRecord) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case responses[] = {
      {R"({"device_id":70000})", "invalid value: integer `70000`, expected u16 at `device_id`"},
      {R"({"device_id":-1})", "invalid value: integer `-1`, expected u16 at `device_id`"},
      {R"({"device_id":1.5})", "invalid type: floating point `1.5`, expected u16 at `device_id`"},
      {R"({"flag":256})", "invalid value: integer `256`, expected u8 at `flag`"},
      {R"({"resources":[{"path":"a"},{"schema_id":1}]})", "missing field `path` at `resources[1]`"},
      {R"({"resources":[{"path":"a","can_get":1}]})", "invalid type: number, expected a boolean at `resources[0].can_get`"},
      {R"({"nodes":{"path":"a"}})", "invalid type: map, expected a sequence at `nodes`"},
      {R"({"serial_number":null})", "invalid type: null, expected a string at `serial_number`"},
      {R"([1])", "invalid type: sequence, expected a map"},
  };
  for (const Case& c : responses) {
    auto r = read_capability_response(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
  // Text errors come from the JSON reader with their position; a key given twice is one of them.
  EXPECT_FALSE(read_capability_response(R"({"device_id":1,"device_id":2})").has_value());
  EXPECT_FALSE(read_capability_response("not json").has_value());

  auto type = read_node_type_page(R"({"node_types":[{"type_id":300}]})");
  ASSERT_FALSE(type.has_value());
  EXPECT_EQ(type.error().to_string(), "invalid value: integer `300`, expected u8 at `node_types[0].type_id`");
  auto path = read_node_type_page(R"({"node_types":[{"type_id":1,"resources":[{"resource_id":1}]}]})");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().to_string(), "missing field `path` at `node_types[0].resources[0]`");
  auto node = read_node_list_page(R"({"nodes":[{"node_id":1,"path":"a"}]})");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().to_string(), "missing field `type_id` at `nodes[0]`");
}

}  // namespace
}  // namespace zarn::client::zenoh
