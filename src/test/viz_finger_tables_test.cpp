// The viewer's five-entry finger tables.
#include <gtest/gtest.h>

#include <string>

#include "commands/viz/finger_tables.hpp"

namespace zarn::cli::viz {
namespace viz_finger_tables_test {  // its own names in the unity unit it shares
namespace {

TEST(FingerTables, FlagsAndValuesInFingerOrder) {
  using Streams = std::array<std::optional<std::string>, kFingerCount>;
  Streams none{}, ring{}, all{};
  // Setting index 3 alone shows that each flag keeps its finger's place; a table that closed the
  // gaps would put the true value first.
  ring[3] = "ring";
  for (auto& s : all) s = "stream";
  EXPECT_EQ(tactile_stream_flags(none), (std::array<bool, kFingerCount>{false, false, false, false, false}));
  EXPECT_EQ(tactile_stream_flags(ring), (std::array<bool, kFingerCount>{false, false, false, true, false}));
  EXPECT_EQ(tactile_stream_flags(all), (std::array<bool, kFingerCount>{true, true, true, true, true}));

  struct Record {
    std::uint32_t taxels;
  };
  // Record{0} sits between two empty entries to show that a value of zero is not taken for a
  // missing one.
  const std::array<std::optional<Record>, kFingerCount> records{Record{7}, std::nullopt, Record{0}, std::nullopt,
                                                                Record{4294967295u}};
  const auto values = finger_values(records, [](const Record& r) { return r.taxels; });
  // 4294967295 is the largest 32-bit unsigned value, so a detour through a signed 32-bit integer
  // or a float would change it.
  EXPECT_EQ(values, (std::array<std::optional<std::uint32_t>, kFingerCount>{7u, std::nullopt, 0u, std::nullopt,
                                                                             4294967295u}));
}

}  // namespace
}  // namespace viz_finger_tables_test
}  // namespace zarn::cli::viz
