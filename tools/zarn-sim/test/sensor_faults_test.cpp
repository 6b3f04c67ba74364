// The glove's sensor-fault switches: their text forms, and what each does to one EMF and one tactile frame.
#include <gtest/gtest.h>

#include <vector>

#include "zarn/sim/sensor_faults.hpp"

namespace zarn::sim {
namespace sensor_faults_test {  // its own names in the unity unit it shares
namespace {

TEST(SensorFaults, TextForms) {
  const auto index_row = parse_emf_fault("index:row");
  ASSERT_TRUE(index_row);
  EXPECT_EQ(index_row->finger, 1U);
  EXPECT_EQ(index_row->part, EmfFault::Part::Row);
  EXPECT_EQ(index_row->every, 1U);
  const auto every = parse_emf_fault("4:all:3");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->finger, 4U);
  EXPECT_EQ(every->every, 3U);
  for (const char* bad : {"index", "index:diag", "wrist:row", "index:row:0", "index:row:x", ""}) {
    EXPECT_FALSE(parse_emf_fault(bad)) << bad;
  }
  const auto high = parse_tactile_fault("high:3,22");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->row, 3U);
  EXPECT_EQ(high->col, 22U);
  for (const char* bad : {"high:3", "high:24,0", "row:24", "col:31", "low:1", "row:"}) {
    EXPECT_FALSE(parse_tactile_fault(bad)) << bad;
  }
}

TEST(SensorFaults, EachSilencesWhatItNames) {
  std::vector<float> frame(96, 5.0F);
  const std::vector<EmfFault> faults = {*parse_emf_fault("index:row"), *parse_emf_fault("thumb:col:2")};
  apply_emf_faults(frame, faults, 1);  // an odd frame: only the index's row
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(frame[18 + k], k < 3 ? 0.0F : 5.0F) << k;
  EXPECT_EQ(frame[0], 5.0F);
  EXPECT_EQ(frame[27], 5.0F);  // phases untouched
  apply_emf_faults(frame, faults, 2);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(frame[k], k % 3 == 0 ? 0.0F : 5.0F) << k;

  std::vector<float> grid(744, 0.1F);
  apply_tactile_faults(grid, std::vector{*parse_tactile_fault("high:3,22"), *parse_tactile_fault("col:30")});
  EXPECT_EQ(grid[3 * 31 + 22], 1.0F);
  EXPECT_EQ(grid[3 * 31 + 21], 0.1F);
  for (std::size_t r = 0; r < 24; ++r) EXPECT_EQ(grid[r * 31 + 30], 0.0F);
}

}  // namespace
}  // namespace sensor_faults_test
}  // namespace zarn::sim
