// The small routines other parts of the SDK call: the ZH1 composite's error table and path classes, the test
// over the virtual-resource tables, and the map and fold steps.
#include <gtest/gtest.h>

#include <set>

#include "zarn/sdk/support/collect.hpp"
#include "zarn/sdk/support/resource_flags.hpp"
#include "zarn/sdk/support/unix_time.hpp"
#include "zarn/sdk/support/zh1_composite.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::sdk {
namespace routines_test {  // its own names in the unity unit it shares
namespace {

using K = Zh1ResourceClass::Kind;

TEST(Zh1Composite, ResourcePathClasses) {
  const std::pair<std::string_view, Zh1ResourceClass> cases[] = {
      {"tactile/status", {K::TactileStatus, ""}},   {"tactile.status", {K::TactileStatus, ""}},
      {"tactile/", {K::Tactile, ""}},               {"tactile/x", {K::Tactile, "x"}},
      {"tactile.a/b", {K::Tactile, "a/b"}},          {"joint/states", {K::JointStates, ""}},
      {"joint.states", {K::Other, ""}},              {"Joint/states", {K::Other, ""}},
      {"joint_command", {K::JointCommand, ""}},      {"product_sn", {K::DeviceInfo, "product_sn"}},
      {"input_voltage", {K::DeviceInfo, "input_voltage"}}, {"tactile", {K::Other, ""}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(classify_zh1_resource_path(path), want) << path;
}

TEST(Zh1Composite, DriverErrorTable) {
  const auto map = [](std::uint8_t kind) {
    return convert_zh1_driver_error(Zh1DriverError{kind, "gripper mode", "driver error " + std::to_string(kind)});
  };
  using E = Zh1CompositeError;
  for (std::uint8_t k : {0, 4, 10}) EXPECT_EQ(map(k), (E{E::Kind::Message, "device disconnected"})) << int(k);
  EXPECT_EQ(map(1), (E{E::Kind::Message, "device busy"}));
  EXPECT_EQ(map(2), (E{E::Kind::NoPayload, ""}));
  for (std::uint8_t k : {5, 11}) EXPECT_EQ(map(k), (E{E::Kind::Message, "timeout"})) << int(k);
  EXPECT_EQ(map(8), (E{E::Kind::Message, "unsupported: gripper mode"}));
  EXPECT_EQ(map(19), (E{E::Kind::Message, "tactile not present"}));
  EXPECT_EQ(map(7), (E{E::Kind::Message, "driver error 7"}));
}

TEST(ResourceFlags, UnflaggedVirtualResources) {
  for (std::string_view name : {"tf", "tactile_point_cloud", "example", "imu_data/palm"}) {
    EXPECT_TRUE(is_unflagged_virtual_resource(name)) << name;
  }
  for (std::string_view name : {"kf_imu/palm", "imu_mount.meta", "no_such_thing", ""}) {
    EXPECT_FALSE(is_unflagged_virtual_resource(name)) << name;
  }

  // The glove's flagged rows are exactly these; no row of the other types is flagged.
  std::set<std::string_view> flagged;
  for (const auto& row : virtual_resources_for_device_type(1)) {
    if (row.internal) flagged.insert(row.name);
  }
  std::set<std::string> want = {"emf_poses_structural", "upgrade", "tactile_zones_cache"};
  for (auto n : {"index", "thumb", "middle", "ring", "pinky", "palm"}) want.insert(std::string("kf_imu/") + n);
  for (auto n : {"hand_joint_angles", "hand_skeleton", "tip_poses"}) want.insert(std::string("synthesized/") + n);
  std::size_t imu_mount = 0;
  for (auto n : flagged) {
    if (n.starts_with("imu_mount.")) ++imu_mount;
  }
  EXPECT_EQ(imu_mount, 14u);
  std::erase_if(flagged, [](std::string_view n) { return n.starts_with("imu_mount."); });
  EXPECT_EQ(std::set<std::string>(flagged.begin(), flagged.end()), want);
  for (std::uint8_t type : {std::uint8_t{2}, std::uint8_t{254}}) {
    for (const auto& row : virtual_resources_for_device_type(type)) EXPECT_FALSE(row.internal) << row.name;
  }
}

TEST(Collect, TextsFromBytesAndNames) {
  std::vector<std::string> texts;
  const std::uint8_t bytes[] = {1, 10, 200};
  bytes_to_two_digit_texts(bytes, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"01", "10", "200"}));

  texts.clear();
  const std::string parts[] = {"index", "palm", "Palm"};
  imu_mount_key_patterns(parts, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"imu_mount.index.{r_dh_imu,r_rx_imu}", "imu_mount.palm.b_palm_planted",
                                             "imu_mount.Palm.{r_dh_imu,r_rx_imu}"}));

  texts.clear();
  const std::size_t fingers[] = {4, 0, 2};
  finger_indices_to_names(fingers, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"pinky", "thumb", "middle"}));

  texts = {"kept"};
  const std::pair<std::string, std::uint64_t> pairs[] = {{"frames", 12}, {"lost", 0}};
  format_key_value_lines(pairs, texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "frames: 12", "lost: 0"}));

  const std::string mixed = "abz-AZ é";
  std::vector<std::uint8_t> upper;
  ascii_uppercase_into(std::span(reinterpret_cast<const std::uint8_t*>(mixed.data()), mixed.size()), upper);
  EXPECT_EQ(std::string(upper.begin(), upper.end()), "ABZ-AZ é");
}

TEST(Collect, PairsArraysAndFolds) {
  const std::pair<std::uint64_t, std::uint64_t> none[1] = {};
  EXPECT_EQ(max_first_index(std::span(none).first(0), 7), 7u);
  EXPECT_EQ(min_first_index(std::span(none).first(0), 7), 7u);
  const std::pair<std::uint64_t, std::uint64_t> some[] = {{3, 100}, {9, 0}, {5, 1}};
  EXPECT_EQ(max_first_index(some, 4), 9u);
  EXPECT_EQ(min_first_index(some, 4), 3u);
  EXPECT_EQ(max_first_index(some, 10), 10u);

  struct Record {
    std::uint64_t amount, key, counter;
  };
  const std::vector<Record> records = {{5, 1, 40}, {7, 3, 2}, {11, 4, 9}};
  EXPECT_EQ(sum_counts_up_to(records, 3, 100, &Record::amount, &Record::key), 112u);
  EXPECT_EQ(max_item_counter(records, 0, &Record::counter), 40u);
  EXPECT_EQ(max_item_counter(std::vector<Record>{}, 6, &Record::counter), 6u);

  std::vector<std::uint64_t> payloads;
  collect_item_payloads(records, &Record::key, payloads);
  EXPECT_EQ(payloads, (std::vector<std::uint64_t>{1, 3, 4}));

  std::vector<std::pair<std::uint64_t, int>> tagged;
  const int items[] = {4, 5};
  wrap_as_zero_tagged_pairs<int>(items, tagged);
  EXPECT_EQ(tagged, (std::vector<std::pair<std::uint64_t, int>>{{0, 4}, {0, 5}}));

  ParamArray floats{ParamValue("head")};
  const std::array<double, 3> vectors[] = {{1, 2, 3}, {-0.5, 0, 1e-9}};
  flatten_vectors_to_toml_floats(vectors, floats);
  ASSERT_EQ(floats.size(), 7u);
  EXPECT_EQ(*floats[1].get_if<double>(), 1.0);
  EXPECT_EQ(*floats[6].get_if<double>(), 1e-9);
}

TEST(UnixTime, WholeMillisecondsAndNothingBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_time_ms(system_clock::time_point(seconds(1'700'000'000) + microseconds(123'999))),
            1'700'000'000'123u);
  EXPECT_EQ(unix_time_ms(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_EQ(unix_time_ms(system_clock::time_point(-microseconds(1))), 0u);
  EXPECT_GT(unix_time_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace routines_test
}  // namespace zarn::sdk
