// The resource path checks over a small device: normal forms, known paths, allowed operations and
// schema ids.
#include "device/resource_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::cli {
namespace resource_paths_test {  // its own names in the unity unit it shares
namespace {

// Builds a row from flag letters: g get, s set, u sub, p pub, x exec. "gs" allows get and set and
// leaves the other three off; the order of the letters does not matter.
ResourceRow row(std::string path, std::uint16_t id, std::string_view flags) {
  ResourceRow r{std::move(path), id};
  r.can_get = flags.find('g') != std::string_view::npos;
  r.can_set = flags.find('s') != std::string_view::npos;
  r.can_sub = flags.find('u') != std::string_view::npos;
  r.can_pub = flags.find('p') != std::string_view::npos;
  r.can_exec = flags.find('x') != std::string_view::npos;
  return r;
}

struct Device {
  // joint_command is listed twice on purpose, once to publish and once to subscribe, under
  // different ids.
  std::vector<ResourceRow> current = {row("sensor/gain", 2, "gs"), row("reboot", 1, "x"), row("imu", 261, "g"),
                                      row("joint_command", 17, "p"), row("joint_command", 314, "u")};
  // Starts as a copy of current, so current must stay declared above it: members are initialized
  // in declaration order. The two added rows are known to the device but not offered.
  std::vector<ResourceRow> all = [this] {
    auto a = current;
    a.push_back(row("internal/calib", 9, "g"));
    a.push_back(row("hand_joint_angles", 0x8005, "u"));
    return a;
  }();
  std::vector<VirtualRow> virtual_table = {{"hand_joint_angles", true}, {"kf_imu/index", true}, {"old", false}};
  // Built anew on each call, so a test that edits a list first sees its edit.
  ResourceLists lists() const { return {"ZG1X0001", all, current, virtual_table}; }
};

TEST(ResourcePaths, NormalForms) {
  EXPECT_EQ(strip_leading_slash("/sensor/tactile"), "sensor/tactile");
  EXPECT_EQ(strip_leading_slash("//x"), "/x");
  EXPECT_EQ(strip_leading_slash("x"), "x");
  // Dots become slashes and one leading slash is then dropped: ".a.b" turns into "/a/b" and ends
  // as "a/b".
  EXPECT_EQ(normalise_param_path("a.b.c"), "a/b/c");
  EXPECT_EQ(normalise_param_path(".a.b"), "a/b");
  EXPECT_EQ(normalise_param_path("/a"), "a");
  EXPECT_EQ(normalise_param_path(""), "");
}

TEST(ResourcePaths, KnownPathsMustBeOffered) {
  const Device d;
  // A path found in no list passes as well; this check refuses only what is known but withheld.
  for (const char* offered : {"sensor/gain", "imu", "unknown/path", "old"}) {
    EXPECT_TRUE(check_resource_known(d.lists(), offered)) << offered;
  }
  // Withheld in three ways: in the full list only, in the full list and the virtual table, and in
  // the virtual table only.
  for (const char* withheld : {"internal/calib", "hand_joint_angles", "kf_imu/index"}) {
    auto r = check_resource_known(d.lists(), withheld);
    ASSERT_FALSE(r) << withheld;
    EXPECT_EQ(r.error().path, withheld);
  }
}

TEST(ResourcePaths, OperationChecks) {
  const Device d;
  struct Case {
    std::vector<std::string> candidates;
    PathOperation op;
    std::vector<std::string> refused_with;  // empty: allowed
  };
  // In the fifth case imu is found first and has only get, so set is refused although sensor/gain
  // would allow it. The last case shows a fixed order of capabilities: sub comes before pub,
  // though the pub row is listed first.
  const Case cases[] = {
      {{"reboot"}, PathOperation::Set, {}},                           // exec stands in for set
      {{"imu"}, PathOperation::Sub, {"get"}},
      {{"imu"}, PathOperation::Get, {}},
      {{"nothing", "imu"}, PathOperation::Set, {"get"}},             // the first candidate found decides
      {{"imu", "sensor/gain"}, PathOperation::Set, {"get"}},
      {{"nothing", "other"}, PathOperation::Sub, {}},                // no candidate found passes
      {{"joint_command"}, PathOperation::Sub, {}},                    // flags of both entries count
      {{"joint_command"}, PathOperation::Get, {"sub", "pub"}},
  };
  for (const auto& c : cases) {
    auto r = check_operation_allowed(d.lists(), c.candidates, "typed.path", c.op);
    if (c.refused_with.empty()) {
      EXPECT_TRUE(r) << c.candidates.front();
      continue;
    }
    ASSERT_FALSE(r) << c.candidates.front();
    EXPECT_EQ(r.error().capabilities, c.refused_with);
    // The error names the path as typed, not the candidate that decided.
    EXPECT_EQ(r.error().path, "typed.path");
    EXPECT_EQ(r.error().operation, to_string(c.op));
    EXPECT_EQ(r.error().device, "ZG1X0001");
  }
  auto none = check_operation_allowed(d.lists(), std::vector<std::string>{"imu"}, "imu", PathOperation::Sub);
  EXPECT_EQ(Error(none.error()).message(),
            "'imu' does not support sub. Supported operations: get. Run `zarn resources` to check what each resource "
            "supports");
}

TEST(ResourcePaths, SchemaIdFromTheFullListFirst) {
  Device d;
  // This second imu row has another id than the one in both lists, so 999 proves that the full
  // list is read first and that its first match wins.
  d.all.insert(d.all.begin(), row("imu", 999, "g"));
  EXPECT_EQ(resource_schema_id(d.lists(), "imu"), 999);
  EXPECT_EQ(resource_schema_id(d.lists(), "hand_joint_angles"), 0x8005);
  EXPECT_EQ(resource_schema_id(d.lists(), "joint_command"), 17);
  // The look-up does not normalise: a leading slash must be stripped by the caller.
  EXPECT_EQ(resource_schema_id(d.lists(), "/imu"), std::nullopt);
  d.all.clear();
  EXPECT_EQ(resource_schema_id(d.lists(), "reboot"), 1);  // then the current list
}

}  // namespace
}  // namespace resource_paths_test
}  // namespace zarn::cli
