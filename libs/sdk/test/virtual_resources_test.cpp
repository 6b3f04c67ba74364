/*
 * Pins the resource tables kept per device type, using the lookup, access and conversion
 * functions. A test takes a whole table by type number, or one row by type and name, and compares
 * it with literal values. Some tests fix exact counts, name sets and row order, so a change to a
 * table may need a matching edit here, while the invariants test states rules that new rows must
 * also meet. The tables are only read, so the tests do not depend on each other.
 */
#include "zarn/sdk/virtual_resources.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zarn/core/schemas/registry.hpp"
#include "zarn/sdk/params/definitions.hpp"

namespace zarn::sdk {
namespace virtual_resources_test {  // its own names in the unity unit it shares
namespace {

// kZh1 has a number but no table, so its lookups give an empty list and a null row, just as the
// unlisted types 0 and 255 give an empty list.
constexpr std::uint8_t kGlove = 1, kZh2 = 2, kZh1 = 3, kExample = 254;

TEST(VirtualResources, TablesByDeviceType) {
  EXPECT_EQ(virtual_resources_for_device_type(kGlove).size(), 47u);
  EXPECT_EQ(virtual_resources_for_device_type(kZh2).size(), 7u);
  // Has to stop on a wrong size, because the next line indexes the first row.
  ASSERT_EQ(virtual_resources_for_device_type(kExample).size(), 1u);
  EXPECT_EQ(virtual_resources_for_device_type(kExample)[0].name, "example");
  // The cast to int makes a failure print the number; a std::uint8_t would be streamed as a
  // character.
  for (std::uint8_t none : {0, 3, 255}) EXPECT_TRUE(virtual_resources_for_device_type(none).empty()) << int(none);
  EXPECT_EQ(find_virtual_resource(kZh1, "joint_states"), nullptr);
}

// What every table must keep true, whatever rows are added later.
TEST(VirtualResources, Invariants) {
  for (std::uint8_t type : {kGlove, kZh2, kExample}) {
    SCOPED_TRACE(int(type));
    std::set<std::string_view> names;
    for (const auto& row : virtual_resources_for_device_type(type)) {
      SCOPED_TRACE(std::string(row.name));
      // insert() reports false for a name already in the set, which is how a duplicate row shows
      // up. The set is new for each type, so two device types may share a name.
      EXPECT_TRUE(names.insert(row.name).second) << "names are unique";
      EXPECT_EQ(virtual_resource_has_access_subscribe(row), row.handler.has_value())
          << "exactly the subscribable rows have a handler";
      // Schema id 0 is exempt, as a row may carry no listed type; "upgrade" is one with 0. For
      // other ids the visitor's own result does not matter, only that a type was found to visit.
      if (row.schema_id != 0) {
        EXPECT_TRUE(core::schemas::visit_schema(row.schema_id, [](auto) { return 0; })) << "schema ids name listed types";
      }
      for (auto dep : row.dependencies) {
        EXPECT_NE(dep, row.name);
        // A dependency need not be a row of the same table. When it is one, it must be readable or
        // subscribable, or the dependent row could not obtain its data.
        if (const auto* d = find_virtual_resource(type, dep)) {
          EXPECT_TRUE(virtual_resource_has_access_get(*d) || virtual_resource_has_access_subscribe(*d)) << dep;
        }
      }
      // Works both ways: "tf_static" must have a period and no other row may have one, so a second
      // periodic row needs this line changed.
      EXPECT_EQ(row.period_ms.has_value(), row.name == "tf_static");
    }
  }
  EXPECT_EQ(find_virtual_resource(kGlove, "tf_static")->period_ms, 1000u);
}

// The glove's rows as the hub reads them: which may be merged over devices, which are hidden, and that every
// dependency naming no row is one of the glove's own device resources.
TEST(VirtualResources, GloveFlagsAndDeviceDependencies) {
  const std::set<std::string_view> device_resources{
      "emf_raw_data",   "emf_calib_data",  "emf_spatial_calib_data", "hand_side",      "imu_raw/palm",
      "imu_raw/thumb",  "imu_raw/index",   "imu_raw/middle",         "imu_raw/ring",   "imu_raw/pinky",
      "tactile_zones",  "tactile",         "upgrade_data",           "upgrade_status", "upgrade_control"};
  std::set<std::string_view> global, internal_streams;
  for (const auto& row : virtual_resources_for_device_type(kGlove)) {
    if (row.global) global.insert(row.name);
    // A hidden row counts as a stream only if it has a handler. "upgrade" is internal without one,
    // so it is missing from the set below and gets its own check.
    if (row.internal && row.handler) internal_streams.insert(row.name);
    for (const auto* list : {&row.dependencies, &row.optional_dependencies}) {
      for (auto dep : *list) {
        if (find_virtual_resource(kGlove, dep) == nullptr) {
          EXPECT_TRUE(device_resources.contains(dep)) << dep;
        }
      }
    }
  }
  // Whole sets are compared, so a row that newly gains the flag fails just like one that loses it.
  EXPECT_EQ(global, (std::set<std::string_view>{"tf_static", "tf"}));
  EXPECT_EQ(internal_streams,
            (std::set<std::string_view>{"emf_poses_structural", "kf_imu/index", "kf_imu/thumb", "kf_imu/middle",
                                        "kf_imu/ring", "kf_imu/pinky", "kf_imu/palm", "synthesized/hand_joint_angles",
                                        "synthesized/hand_skeleton", "synthesized/tip_poses", "tactile_zones_cache"}));
  EXPECT_TRUE(find_virtual_resource(kGlove, "upgrade")->internal);
  for (const auto& row : virtual_resources_for_device_type(kZh2)) {
    // Here the lookup must fail: no ZH2 row may build on another row of its own table.
    for (auto dep : row.dependencies) EXPECT_EQ(find_virtual_resource(kZh2, dep), nullptr) << "ZH2: device resources";
  }
}

TEST(VirtualResources, GloveParametersFollowTheParameterStoreOrder) {
  const auto rows = virtual_resources_for_device_type(kGlove);
  const auto params = glove_param_definitions();
  // Guards the indexing below and fixes the layout: the 20 parameters fill the first rows of the
  // 47, in the store's order, so other rows have to come after them.
  ASSERT_EQ(params.size(), 20u);
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(rows[i].name, params[i].key) << i;
    EXPECT_EQ(rows[i].schema_id, params[i].schema_id) << i;
    EXPECT_TRUE(virtual_resource_has_access_get(rows[i]) && virtual_resource_has_access_set(rows[i]));
  }
}

TEST(VirtualResources, AccessCodes) {
  struct Case {
    std::uint8_t type;
    std::string_view name;
    std::set<std::uint8_t> allowed;
  };
  const Case cases[] = {
      {kGlove, "upgrade", {4}},
      {kGlove, "calibration.hand_model_path", {0, 1}},
      {kGlove, "hand_skeleton", {2}},
      {kZh2, "fingertip/ring/info", {0}},
  };
  for (const auto& c : cases) {
    const auto* row = find_virtual_resource(c.type, c.name);
    ASSERT_NE(row, nullptr) << c.name;
    // Codes outside the allowed set must be refused, not just ignored by the test. For "upgrade"
    // that means 0 to 3 and 5 fail and 4 alone passes; codes 3 and 5 are refused for all four
    // rows.
    for (std::uint8_t code = 0; code <= 5; ++code)
      EXPECT_EQ(virtual_resource_has_access(*row, code), c.allowed.contains(code)) << c.name << " code " << int(code);
  }
}

TEST(VirtualResources, OnlyTheExactNameMatches) {
  EXPECT_NE(find_virtual_resource(kGlove, "imu_data/palm"), nullptr);
  // The lookup does not normalise: a leading or trailing slash, a dot in place of the slash or
  // different case each give null.
  for (std::string_view near : {"/imu_data/palm", "imu_data.palm", "IMU_DATA/palm", "imu_data/palm/"})
    EXPECT_EQ(find_virtual_resource(kGlove, near), nullptr) << near;
}

TEST(VirtualResources, Descriptors) {
  // The lookups in this test are dereferenced at once, so these names must stay in the glove's
  // table.
  const TopicInfo tf_static = virtual_resource_to_resource_info(*find_virtual_resource(kGlove, "tf_static"));
  EXPECT_EQ(tf_static, (TopicInfo{"tf_static", 0x8004, true, false, true, 0}));
  EXPECT_FALSE(virtual_resource_to_resource_info(*find_virtual_resource(kGlove, "emf_poses")).global);
  EXPECT_EQ(virtual_resource_descriptor(*find_virtual_resource(kGlove, "upgrade")),
            (ResourceInfo{"upgrade", 0, false, false, false, false, true, 0}));
  EXPECT_EQ(virtual_resource_descriptor(*find_virtual_resource(kGlove, "algorithms.tactile_binary.sensitivity")),
            (ResourceInfo{"algorithms.tactile_binary.sensitivity", 10, true, true, false, false, false, 0}));
}

}  // namespace
}  // namespace virtual_resources_test
}  // namespace zarn::sdk
