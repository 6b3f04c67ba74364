// The rollback's decisions without a device: the slot-switch rule, the outcome verification, the slave bitmap, the
// health labels and the outcome's TOML text.

#include <gtest/gtest.h>

#include <limits>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/rollback_checks.hpp"
#include "zarn/sdk/execute/rollback_outcome.hpp"
#include "zarn/sdk/execute/rollback_versions.hpp"

namespace zarn::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kRollback = "zarn_sdk::execute::executors::upgrade::rollback";
constexpr std::string_view kRefusal = "Rollback outcome unconfirmed. Check the firmware versions before retrying.";

// A detail with the active slot, the eight fixed bytes 10..17 and the two per-slot bytes.
Bytes detail(std::uint8_t active, std::uint8_t slot0, std::uint8_t slot1) {
  return {active, 10, 11, 12, 13, 14, 15, 16, 17, slot0, slot1};
}
const Bytes kBefore = detail(0, 3, 0);
const Bytes kAfter = detail(1, 3, 3);

struct Node {
  std::uint8_t finger, position;
  Bytes detail;
};
Bytes slave_version(const std::vector<Node>& nodes) {
  Bytes out{static_cast<std::uint8_t>(nodes.size())};
  for (const auto& n : nodes) {
    out.push_back(n.finger);
    out.push_back(n.position);
    out.insert(out.end(), n.detail.begin(), n.detail.end());
  }
  return out;
}

VersionSnapshot snapshot(std::optional<Bytes> master, std::optional<Bytes> slaves) {
  return {"2.8.0", std::move(master), std::move(slaves)};
}

TEST(SlotSwitch, ConfirmedOnlyByAFlippedVerifiedSlotWithTheSameFixedBytes) {
  struct Case {
    const char* what;
    Bytes before, after;
    bool confirmed;
  };
  Bytes moved = kAfter;
  moved[4] ^= 1;
  Bytes longer = kAfter;
  longer.push_back(0);
  const Case cases[] = {
      {"slot 0 to 1, slot 1 verified", kBefore, kAfter, true},
      {"slot 1 to 0, slot 0 verified", detail(1, 0, 3), detail(0, 3, 0), true},
      {"the new slot not verified (03 00)", kBefore, detail(1, 3, 0), false},
      {"no switch", kBefore, kBefore, false},
      {"active slot 2 before", detail(2, 3, 3), kAfter, false},
      {"active slot 2 after", kBefore, detail(2, 3, 3), false},
      {"a fixed byte changed", kBefore, moved, false},
      {"10 bytes after", kBefore, Bytes(kAfter.begin(), kAfter.end() - 1), false},
      {"12 bytes after", kBefore, longer, false},
      {"12 bytes before", longer, kAfter, false},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_switch_confirmed(c.before, c.after), c.confirmed) << c.what;
}

TEST(RollbackVerification, AcceptsOnlyWhatTheDetailsProve) {
  constexpr std::uint32_t kBit7 = 1u << 7;  // index finger, position 3
  const Node index3{1, 3, kBefore};
  const Node index3_after{1, 3, kAfter};
  struct Case {
    const char* what;
    VersionSnapshot before, after;
    std::uint32_t bitmap;
    bool ok;
  };
  const Case cases[] = {
      {"master only, no slave data", snapshot(kBefore, std::nullopt), snapshot(kAfter, std::nullopt), 0, true},
      {"master only, master not switched", snapshot(kBefore, std::nullopt), snapshot(kBefore, std::nullopt), 0, false},
      {"master detail absent after", snapshot(kBefore, std::nullopt), snapshot(std::nullopt, std::nullopt), 0, false},
      {"bit 7 proven once", snapshot(kBefore, slave_version({index3})), snapshot(kAfter, slave_version({index3_after})),
       kBit7, true},
      {"bit 7 twice after", snapshot(kBefore, slave_version({index3})),
       snapshot(kAfter, slave_version({index3_after, index3_after})), kBit7, false},
      {"bit 7 twice before", snapshot(kBefore, slave_version({index3, index3})),
       snapshot(kAfter, slave_version({index3_after})), kBit7, false},
      {"bit 7 missing after", snapshot(kBefore, slave_version({index3})), snapshot(kAfter, slave_version({})), kBit7,
       false},
      {"bit 7 not switched", snapshot(kBefore, slave_version({index3})), snapshot(kAfter, slave_version({index3})),
       kBit7, false},
      {"a finger-5 record outside the bitmap", snapshot(kBefore, slave_version({index3, {5, 1, kBefore}})),
       snapshot(kAfter, slave_version({index3_after})), kBit7, false},
      {"a position-0 record outside the bitmap", snapshot(kBefore, slave_version({index3, {0, 0, kBefore}})),
       snapshot(kAfter, slave_version({index3_after})), kBit7, false},
      {"a record outside the bitmap passed over", snapshot(kBefore, slave_version({index3, {0, 1, kBefore}})),
       snapshot(kAfter, slave_version({index3_after, {0, 1, kBefore}})), kBit7, true},
      {"a bitmap node without a record", snapshot(kBefore, slave_version({index3})),
       snapshot(kAfter, slave_version({index3_after})), kBit7 | 1u, false},
      {"bit 25 in the bitmap", snapshot(kBefore, slave_version({index3})),
       snapshot(kAfter, slave_version({index3_after})), kBit7 | 1u << 25, false},
      {"no slave data with a bitmap", snapshot(kBefore, std::nullopt), snapshot(kAfter, std::nullopt), kBit7, false},
      {"count 0 before", snapshot(kBefore, slave_version({})), snapshot(kAfter, slave_version({index3_after})), kBit7,
       false},
      {"empty payload before", snapshot(kBefore, Bytes{}), snapshot(kAfter, slave_version({index3_after})), kBit7,
       false},
  };
  for (const auto& c : cases) {
    const auto r = verify_rollback_outcome(c.before, c.after, c.bitmap);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind, SdkErrorKind::Internal) << c.what;
      EXPECT_EQ(r.error().text, kRefusal) << c.what;
    }
  }
}

TEST(RollbackVerification, SlaveVersionLengthIsExactlyOnePlusThirteenPerRecord) {
  const Bytes one = slave_version({{1, 3, kBefore}});
  ASSERT_EQ(one.size(), 14u);
  const auto records = read_slave_version(one);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(slave_record_bit((*records)[0]), 7u);
  EXPECT_TRUE(std::ranges::equal((*records)[0].detail, kBefore));

  Bytes fifteen = one;
  fifteen.push_back(0);
  EXPECT_FALSE(read_slave_version(fifteen).has_value());
  EXPECT_FALSE(read_slave_version(Bytes{}).has_value());
  EXPECT_TRUE(read_slave_version(Bytes{0}).has_value());
  const auto after = slave_version({{1, 3, kAfter}});
  EXPECT_TRUE(verify_rollback_outcome(snapshot(kBefore, one), snapshot(kAfter, after), 1u << 7));
  EXPECT_FALSE(verify_rollback_outcome(snapshot(kBefore, fifteen), snapshot(kAfter, after), 1u << 7));
}

TEST(RollbackComparison, LogsWhatChangedAndWhatWasMissing) {
  rt::log::Capture cap;
  compare_rollback_versions({"2.8.0", kBefore, Bytes{1, 2}}, {"2.7.0", kAfter, Bytes{1, 2, 3}});
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kRollback, "Master firmware version changed: 2.8.0 -> 2.7.0"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kRollback, "Slave versions changed (2B -> 3B payload)"));
  cap.clear();
  compare_rollback_versions({"2.8.0", kBefore, Bytes{1}}, {"2.8.0", kAfter, Bytes{1}});
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kRollback,
                           "Master firmware version unchanged after rollback: 2.8.0 (possible no-op or same-version slots)"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kRollback, "Slave versions unchanged after rollback (possible no-op)"));
  cap.clear();
  compare_rollback_versions({std::nullopt, kBefore, std::nullopt}, {"2.7.0", kAfter, Bytes{1}});
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kRollback, "Master firmware version comparison skipped (missing snapshot data)"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kRollback, "Slave version comparison skipped (missing snapshot data)"));
}

TEST(RollbackSlaveBitmap, ExplicitUnchangedOnlineCutToTheHand) {
  EXPECT_EQ(rollback_slave_bitmap(0, 0x00F7BDEF), 0u);
  EXPECT_EQ(rollback_slave_bitmap(0xFFFFFFFF, 0), 0xFFFFFFFFu) << "not masked";
  EXPECT_EQ(rollback_slave_bitmap(std::nullopt, 0xFFFFFFFF), 0x01FFFFFFu);
  EXPECT_EQ(rollback_slave_bitmap(std::nullopt, 0x00F7BDEF), 0x00F7BDEFu);
  for (std::uint32_t online : {0u, 0x02000000u}) {
    const auto none = rollback_slave_bitmap(std::nullopt, online);
    ASSERT_FALSE(none.has_value()) << online;
    EXPECT_EQ(none.error().kind, SdkErrorKind::Internal);
    EXPECT_EQ(none.error().text, "No modules are online; nothing to roll back.");
  }

  for (std::uint32_t fine : {0u, 1u, 0x01FFFFFFu}) EXPECT_TRUE(check_explicit_slave_bitmap(fine)) << fine;
  const auto outside = check_explicit_slave_bitmap(0x02000001);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, SdkErrorKind::InvalidConfig);
  EXPECT_EQ(outside.error().text, "slave_bitmap 0x02000001 names nodes outside the hand (bits 25-31)");
}

TEST(RollbackChecks, SlavePhasePercentStaysWithinThePhase) {
  const std::tuple<std::uint8_t, std::uint8_t, std::optional<std::uint8_t>> cases[] = {
      {0, 20, 10}, {10, 20, 40}, {20, 20, 70}, {1, 3, 30}, {25, 20, 70}, {255, 1, 70}, {0, 0, std::nullopt},
      {5, 0, std::nullopt}};
  for (const auto& [done, total, percent] : cases) {
    EXPECT_EQ(slave_phase_percent(done, total), percent) << int(done) << " of " << int(total);
  }
}

TEST(RollbackChecks, ExceededIsStrictReachedIsNot) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const milliseconds limit(4000);
  const struct {
    std::chrono::steady_clock::duration elapsed;
    bool exceeded, reached;
  } cases[] = {
      {limit - nanoseconds(1), false, false},
      {limit, false, true},
      {limit + nanoseconds(1), true, true},
      {nanoseconds(0), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_exceeded(c.elapsed, 4000), c.exceeded) << c.elapsed.count();
    EXPECT_EQ(limit_reached(c.elapsed, 4000), c.reached) << c.elapsed.count();
  }
  EXPECT_TRUE(limit_reached(nanoseconds(0), 0)) << "a limit of 0 is reached at once";
  EXPECT_FALSE(limit_exceeded(nanoseconds(0), 0));
}

TEST(RollbackChecks, HealthLabelsAndTheTactileRefusal) {
  const std::pair<std::uint8_t, std::optional<std::string_view>> labels[] = {
      {0, std::nullopt}, {1, "Ok"}, {2, "NodesOffline"}, {3, "VersionAnomaly"}, {4, "RolledBack"},
      {5, "RollbackFailed"}, {6, std::nullopt}, {7, std::nullopt}, {8, "Unknown"}, {255, "Unknown"}};
  for (const auto& [code, label] : labels) EXPECT_EQ(health_label(code), label) << int(code);

  EXPECT_EQ(reject_tactile_rollback(false, 42), 42);
  const auto refused = reject_tactile_rollback(true, 42);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SdkErrorKind::UnsupportedOperation);
  EXPECT_EQ(refused.error().text, "Rollback does not support hands with tactile modules yet.");
}

TEST(RollbackOutcomeText, BothTablesWithTheirKeysInOrder) {
  EXPECT_EQ(version_hex(Bytes{0x0A, 0xFF}), "0x0aff");
  EXPECT_EQ(version_hex(Bytes{}), "0x");

  RollbackOutcome full{.slave_bitmap = 0x00F7BDEF,
                       .duration_ms = 1234,
                       .before = {"2.8.0", Bytes{0x0A, 0xFF}, Bytes{}},
                       .after = {"2.7.0", std::nullopt, std::nullopt}};
  EXPECT_EQ(rollback_outcome_text(full),
            "duration_ms = 1234\n"
            "slave_bitmap = 16236015\n"
            "\n"
            "[after]\n"
            "firmware_version = '2.7.0'\n"
            "\n"
            "[before]\n"
            "firmware_version = '2.8.0'\n"
            "master_version_detail_hex = '0x0aff'\n"
            "slave_version_hex = '0x'\n");
}

TEST(RollbackOutcomeText, AnOutcomeTheWriterCannotHoldGivesAnEmptyTextAndAWarning) {
  rt::log::Capture cap;
  RollbackOutcome too_long;
  too_long.duration_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(rollback_outcome_text(too_long), "");
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kRollback, "Failed to serialize rollback outcome: duration_ms"));
}

}  // namespace
}  // namespace zarn::sdk
