#include "zarn/sdk/subscription/stream_stats.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zarn/core/schemas/registry.hpp"

namespace zarn::sdk {
namespace stream_stats_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::PayloadEncoding;

struct Counts {
  std::uint64_t received, missed, duplicates, reordered;
  bool operator==(const Counts&) const = default;
};

Counts counts(const StreamSeqStats& s) {
  return {s.received.load(), s.missed.load(), s.duplicates.load(), s.reordered.load()};
}

// Each case starts from a fresh entry with the given stride, feeds `seqs` in order and checks the counters and the
// tracker afterwards.
TEST(StreamSeqStats, SequenceTrackerCases) {
  struct Case {
    const char* name;
    std::uint16_t stride;
    std::vector<std::uint16_t> seqs;
    Counts want;
    std::optional<std::uint16_t> last;
  };
  const Case cases[] = {
      {"first frame only counts", 1, {10}, {1, 0, 0, 0}, 10},
      {"in order", 1, {10, 11}, {2, 0, 0, 0}, 11},
      {"forward jump", 1, {10, 14}, {2, 3, 0, 0}, 14},
      {"repeat keeps last, next is in order", 1, {10, 10, 11}, {3, 0, 1, 0}, 11},
      {"late frame takes one back", 1, {10, 14, 8}, {3, 2, 0, 1}, 14},
      {"late frame with nothing missed", 1, {10, 8}, {2, 0, 0, 1}, 10},
      {"wrap is in order", 1, {65535, 0}, {2, 0, 0, 0}, 0},
      {"half-way counts as behind", 1, {100, 100 + 32768}, {2, 0, 0, 1}, 100},
      {"just under half-way is a jump", 1, {100, 100 + 32767}, {2, 32766, 0, 0}, 100 + 32767},
      {"decimated in order", 4, {100, 104}, {2, 0, 0, 0}, 104},
      {"decimated jump", 4, {100, 112}, {2, 2, 0, 0}, 112},
      {"decimated off-step moves only the tracker", 4, {100, 106}, {2, 0, 0, 0}, 106},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = stream_stats_entry("tracker-cases", "topic/" + std::to_string(n++));
    e->set_expected_stride(c.stride);
    for (auto s : c.seqs) stream_stats_observe_seq(*e, s);
    EXPECT_EQ(counts(*e), c.want);
    EXPECT_EQ(e->last_seq(), c.last);
  }
}

TEST(StreamSeqStats, ResetsForgetTheLastNumberButKeepCountersAndStride) {
  auto e = stream_stats_entry("resets", "t");
  set_stream_seq_stride("resets", "t", 0);
  EXPECT_EQ(e->expected_stride(), 1) << "a stride of 0 stores 1";
  set_stream_seq_stride("resets", "t", 2);
  for (std::uint16_t s : {1, 3}) stream_stats_observe_seq(*e, s);
  e->reset_tracker();
  stream_stats_observe_seq(*e, 40);  // after a lag: not compared with 3
  EXPECT_EQ(counts(*e), (Counts{3, 0, 0, 0}));
  EXPECT_EQ(e->expected_stride(), 2);

  // A new subscription of the same topic continues the same counters.
  auto again = stream_stats_entry("resets", "t");
  EXPECT_EQ(again.get(), e.get());
  EXPECT_FALSE(again->last_seq().has_value());
  stream_stats_observe_seq(*again, 7);
  EXPECT_EQ(again->received.load(), 4u);
}

TEST(StreamSeqStats, LeadingVarints) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<Bytes, std::optional<std::uint32_t>> cases[] = {
      {{}, std::nullopt},
      {{0x00}, 0u},
      {{0x7F, 0xFF}, 127u},
      {{0xAC, 0x02}, 300u},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},                 // cut short
      {{0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},           // fifth byte over 15
      {{0x80, 0x80, 0x80, 0x80, 0x0F}, 15u << 28},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu},
      {{0x80, 0x80, 0x80, 0x80, 0x8F, 0x00}, std::nullopt},     // no end within five bytes
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(read_varint_u32(bytes), want) << ::testing::PrintToString(bytes);
  // 15 x 2^28 is tracked by its low 16 bits.
  auto e = stream_stats_entry("varint", "t");
  stream_stats_observe_seq(*e, static_cast<std::uint16_t>(*read_varint_u32(Bytes{0x80, 0x80, 0x80, 0x80, 0x0F})));
  EXPECT_EQ(e->last_seq(), 0);
}

TEST(StreamSeqStats, TotalsPerDeviceAndLagReports) {
  auto a = stream_stats_entry("Glove-L", "emf_raw_data");
  auto b = stream_stats_entry("Glove-L", "tactile");
  for (std::uint16_t s : {1, 2, 5}) stream_stats_observe_seq(*a, s);
  stream_stats_observe_seq(*b, 9);
  add_lagged_messages("Glove-L", "hand_skeleton", 4);  // a virtual topic gets an entry of its own
  add_lagged_messages("__global__", "hand_skeleton", 100);
  add_lagged_messages("Glove-L", "tactile", 3);

  EXPECT_EQ(device_stream_stats_totals("Glove-L"), (StreamStatsTotals{4, 2, 0, 0, 7}));
  EXPECT_EQ(device_stream_stats_totals("glove-l"), StreamStatsTotals{}) << "names match exactly";
  EXPECT_EQ(device_stream_stats_totals("never-seen"), StreamStatsTotals{});
  EXPECT_EQ(device_stream_stats_totals("__global__").dropped, 100u);
  EXPECT_EQ(b->received.load(), 1u) << "a lag report changes only dropped";
}

TEST(StreamSeqStats, ConcurrentFeedersAndReporters) {
  auto e = stream_stats_entry("busy", "t");
  std::thread feeder([&] {
    for (std::uint32_t s = 0; s < 20000; ++s) stream_stats_observe_seq(*e, static_cast<std::uint16_t>(s));
  });
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([] {
      for (int k = 0; k < 1000; ++k) add_lagged_messages("busy", "t", 1);
    });
  }
  feeder.join();
  for (auto& t : reporters) t.join();
  EXPECT_EQ(device_stream_stats_totals("busy"), (StreamStatsTotals{20000, 0, 0, 0, 4000}));
}

TEST(StreamSeqStats, OnlyPostcardFramesWithAHeaderAreTracked) {
  using core::schemas::SchemaId;
  // A frame type that starts with a FrameHeader, a plain number, and a type id that does not exist.
  std::size_t framed_types = 0;
  SchemaId framed = 0;
  for (SchemaId id : core::schemas::ALL_SCHEMA_IDS) {
    if (!stream_has_readable_seq(id, PayloadEncoding::Postcard)) continue;
    ++framed_types;
    framed = id;
  }
  ASSERT_GT(framed_types, 10u);
  ASSERT_LT(framed_types, core::schemas::ALL_SCHEMA_IDS.size());
  EXPECT_FALSE(stream_has_readable_seq(framed, PayloadEncoding::Json));
  EXPECT_FALSE(stream_has_readable_seq(framed, PayloadEncoding::LeBytes));
  EXPECT_FALSE(stream_has_readable_seq(1, PayloadEncoding::Postcard)) << "u8 has no header";
  EXPECT_FALSE(stream_has_readable_seq(0xFFFF, PayloadEncoding::Postcard));
}

TEST(StreamSeqStats, LossRatioBetweenPolls) {
  const StreamStatsTotals zero{};
  EXPECT_EQ(loss_ratio_per_10000(zero, zero), 0);
  EXPECT_EQ(loss_ratio_per_10000(zero, {900, 100, 0, 0, 0}), 1000);
  EXPECT_EQ(loss_ratio_per_10000({900, 100, 0, 0, 0}, {900, 100, 0, 0, 0}), 0);
  EXPECT_EQ(loss_ratio_per_10000({900, 100, 0, 0, 0}, {500, 50, 0, 0, 0}), 0) << "sums that went down count 0";
  EXPECT_EQ(loss_ratio_per_10000(zero, {0, 7, 0, 0, 0}), 10000);
}

}  // namespace
}  // namespace stream_stats_test
}  // namespace zarn::sdk
