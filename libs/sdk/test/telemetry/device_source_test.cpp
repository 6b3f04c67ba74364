// Device telemetry events put back together from their records, and the MTBF tracker: pure tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "log/support.hpp"
#include "telemetry/device_source/mtbf.hpp"
#include "telemetry/device_source/reassemble.hpp"
#include "zarn/core/health_codes.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace device_source_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::HmsCodesFrame;
using core::schemas::HmsErrorCode;
using core::schemas::SubRecord;

// Checks device telemetry with hand-built input, from single records and packets to forwarded
// events and MTBF reports. rec builds a record, bytes_of lays it out as 32 bytes and packet adds
// the postcard length, so a test can enter at the record or at the packet level. Reassembly state
// lives in an EventReassembler that each test makes for itself. MTBF entries are kept by serial
// number between calls, so those tests use different numbers. An entry is started, then updated by
// frames, then stopped or taken for its final report.
SubRecord rec(std::uint16_t id, std::uint8_t seq, std::uint8_t flags, std::uint8_t node = 0, std::uint8_t fill = 0) {
  SubRecord r;
  // The time follows the sequence number, so sequence 7 gives 1007 and a test can tell which
  // record an event took its time from.
  r.ts_ms = 1000 + seq;
  r.node_id = node;
  r.active_min = 77;
  r.event_id = id;
  r.seq = seq;
  r.flags = flags;
  // Payload bytes count up from fill. A second record with fill 0x40 holds 0x40 to 0x4B, which
  // shows in joined data where each byte came from.
  for (std::size_t i = 0; i < r.payload.size(); ++i) r.payload[i] = static_cast<std::uint8_t>(fill + i);
  return r;
}

std::vector<std::uint8_t> bytes_of(const SubRecord& r) {
  std::vector<std::uint8_t> out(SubRecord::kSize, 0);
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    // Low byte first: the id 0xFF01 at offset 16 becomes 0x01, then 0xFF. Bytes 9 to 11 are not
    // written and stay zero.
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, r.ts_ms, 8);
  out[8] = r.node_id;
  put(12, r.active_min, 4);
  put(16, r.event_id, 2);
  out[18] = r.seq;
  out[19] = r.flags;
  // The 12 payload bytes end exactly at 32, the record size that the packet check divides by.
  std::copy(r.payload.begin(), r.payload.end(), out.begin() + 20);
  return out;
}

// The stream's packet form: one postcard byte sequence.
std::vector<std::uint8_t> packet(const std::vector<std::uint8_t>& inner) {
  std::vector<std::uint8_t> out;
  core::PostcardWriter w(out);
  // The length goes first as a varint: 0x20 for one record, and a single zero byte for an empty
  // packet.
  w.put_varint(inner.size());
  w.put_bytes(inner);
  return out;
}

TEST(DeviceEventReassembly, RecordsBecomeEventsOrCountedLosses) {
  struct Case {
    std::string name;
    std::vector<SubRecord> records;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> events;  // (id, data)
    DropCounts counts;
    // Slots still waiting for more pieces after the last record of the case.
    std::size_t open = 0;
  };
  std::vector<std::uint8_t> twelve(12), ff03(20);
  for (std::size_t i = 0; i < 12; ++i) twelve[i] = static_cast<std::uint8_t>(i);
  // Byte 12 is 0x40 and byte 19 is 0x47; the last four payload bytes of the second record are not
  // part of the event.
  for (std::size_t i = 0; i < 20; ++i) ff03[i] = static_cast<std::uint8_t>(i < 12 ? i : 0x40 + (i - 12));
  // Flag 0 opens an event here and flag 1 continues one. In the gap case sequence 3 arrives where
  // 2 was due, which counts one gap and drops the slot, so sequence 4 finds no slot and counts one
  // orphan.
  const std::vector<Case> cases = {
      {"0xFF01 completes at once", {rec(0xFF01, 3, 0)}, {{0xFF01, twelve}}, {}, 0},
      {"0xFF03 is 12 + the first 8 bytes of the next",
       {rec(0xFF03, 10, 0), rec(0xFF03, 11, 1, 0, 0x40)},
       {{0xFF03, ff03}},
       {},
       0},
      {"the sequence wraps from 255 to 0", {rec(0xFF03, 255, 0), rec(0xFF03, 0, 1, 0, 0x40)}, {{0xFF03, ff03}}, {}, 0},
      {"a gap discards the slot, the next piece is an orphan",
       {rec(0xFF04, 1, 0), rec(0xFF04, 3, 1), rec(0xFF04, 4, 1)},
       {},
       {.orphan_continuation = 1, .seq_gap = 1},
       0},
      {"a new first record replaces an open slot",
       {rec(0xFF03, 1, 0), rec(0xFF03, 5, 0), rec(0xFF03, 6, 1, 0, 0x40)},
       {{0xFF03, ff03}},
       {.replaced_incomplete = 1},
       0},
      {"two nodes are independent",
       {rec(0xFF03, 1, 0, 1), rec(0xFF03, 1, 0, 2), rec(0xFF03, 2, 1, 2, 0x40), rec(0xFF03, 2, 1, 1, 0x40)},
       {{0xFF03, ff03}, {0xFF03, ff03}},
       {},
       0},
      {"an id outside the contract", {rec(0x1234, 0, 0)}, {}, {.unknown_event = 1}, 0},
      {"an incomplete event stays open", {rec(0xFF04, 0, 0), rec(0xFF04, 1, 1)}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reassembler for each case, so counts and open slots start at zero.
    EventReassembler r(default_event_contract());
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> got;
    for (const auto& record : c.records) {
      // Only the record that completes an event yields one; the others return empty.
      if (auto ev = reassemble_record(r, record)) got.emplace_back(ev->id, ev->data);
    }
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(r.counts(), c.counts);
    EXPECT_EQ(r.open_slots(), c.open);
  }
}

TEST(DeviceEventReassembly, TheEventTakesItsFieldsFromItsFirstRecord) {
  EventReassembler r(default_event_contract());
  // These flag bits are set on the first record alone, so both checks at the end fail if flags are
  // taken from a later one.
  ASSERT_FALSE(reassemble_record(r, rec(0xFF04, 7, 0x08 | 0x04, 3)));
  ASSERT_FALSE(reassemble_record(r, rec(0xFF04, 8, 0x01, 3)));
  auto ev = reassemble_record(r, rec(0xFF04, 9, 0x01, 3));
  ASSERT_TRUE(ev);
  // Three records carry 12 + 12 + 4 bytes; the last 8 payload bytes of the third are left out.
  EXPECT_EQ(ev->data.size(), 28u);
  EXPECT_EQ(ev->ts_ms, 1007u);
  EXPECT_EQ(ev->seq, 7);
  EXPECT_EQ(ev->node_id, 3);
  EXPECT_EQ(ev->active_min, 77u);
  EXPECT_TRUE(ev->important);
  EXPECT_TRUE(ev->synthesized);
}

TEST(DeviceEventReassembly, ALagClearsOpenSlotsAndTheCountSaturates) {
  EventReassembler r(default_event_contract());
  (void)reassemble_record(r, rec(0xFF03, 0, 0, 1));
  (void)reassemble_record(r, rec(0xFF04, 0, 0, 2));
  // Each node has one open slot, and the call returns how many it dropped.
  EXPECT_EQ(clear_incomplete_slots(r), 2u);
  EXPECT_EQ(r.open_slots(), 0u);
  EXPECT_EQ(r.counts().lagged_partial, 2u);
  EXPECT_EQ(debug_text(r.counts()),
            "DropCounts { orphan_continuation: 0, seq_gap: 0, replaced_incomplete: 0, unknown_event: 0, "
            "lagged_partial: 2 }");
  // Saturation: far more slots than fit would wrap a plain counter.
  for (int round = 0; round < 3; ++round) {
    // Slots are separate for each node, so 256 are open at once. The counter is 16 bits wide
    // because an 8-bit one would never reach 256 and the loop would not end.
    for (std::uint16_t n = 0; n < 256; ++n) (void)reassemble_record(r, rec(0xFF04, 0, 0, static_cast<std::uint8_t>(n)));
    (void)clear_incomplete_slots(r);
  }
  // Each clearing adds to the count: 2 from before and three rounds of 256 make 770.
  EXPECT_EQ(r.counts().lagged_partial, 2u + 3 * 256);
}

TEST(DeviceEventStream, PacketsOfWholeRecordsOnly) {
  rt::log::Capture cap;
  EventReassembler r(default_event_contract());
  const auto one = bytes_of(rec(0xFF01, 0, 0x08));
  std::vector<std::uint8_t> two = one;
  const auto b = bytes_of(rec(0xFF02, 1, 0));
  two.insert(two.end(), b.begin(), b.end());
  std::vector<std::uint8_t> thirty_three = one;
  thirty_three.push_back(0);
  // The top bit of 0x85 says that another length byte follows, and none does, so the length cannot
  // be read.
  const std::vector<std::uint8_t> not_postcard = {0x85};
  // Only the record count is compared, because the count of reported events also depends on the
  // environment switch.
  EXPECT_EQ(process_event_packet(packet(two), r, "SN").records, 2u);
  // An empty packet decodes, and zero is a multiple of 32, yet it is dropped with the same warning
  // as a broken length.
  EXPECT_EQ(process_event_packet(packet({}), r, "SN"), PacketResult{});
  EXPECT_EQ(process_event_packet(packet(thirty_three), r, "SN"), PacketResult{});
  EXPECT_EQ(process_event_packet(not_postcard, r, "SN"), PacketResult{});
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kTarget, "[telemetry] 设备埋点事件流一包 0 字节, 不是 32 的整数倍, 整包丢弃"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kTarget, "[telemetry] 设备埋点事件流一包 33 字节, 不是 32 的整数倍, 整包丢弃"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kTarget, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃"));
}

TEST(DeviceEventStream, WhatIsReportedAndWhatOnlyLogged) {
  auto event = [](std::uint16_t id, bool synthesized) {
    return DeviceEvent{.data = std::vector<std::uint8_t>(12), .id = id, .synthesized = synthesized, .node_id = 2, .seq = 9};
  };
  rt::log::Capture cap;
  EXPECT_TRUE(forward_device_event(event(0xFF01, false), "SN", true));
  EXPECT_FALSE(forward_device_event(event(0x0001, false), "SN", true));
  // This must be checked before the next two calls, which do write such lines.
  EXPECT_EQ(cap.count(rt::log::Level::Debug, kTarget, "设备事件不上报"), 0u) << "the fault edge goes silently";
  // Being synthesized is enough to keep this event back; the next one is kept back by the last
  // argument alone.
  EXPECT_FALSE(forward_device_event(event(0xFF02, true), "SN", true));
  EXPECT_FALSE(forward_device_event(event(0xFF01, false), "SN", false));
  EXPECT_TRUE(cap.contains(rt::log::Level::Debug, kTarget,
                           "[telemetry] 设备事件不上报 node=2 id=0xFF02 seq=9 12 字节 重要=false 合成=true"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Debug, kTarget,
                           "[telemetry] 设备事件不上报 node=2 id=0xFF01 seq=9 12 字节 重要=false 合成=false"));

  // The switch is read for each event of a packet.
  EventReassembler r(default_event_contract());
  const auto p = packet(bytes_of(rec(0xFF01, 0, 0)));
  {
    log::test::ScopedEnv off("ZARN_DEVICE_TELEMETRY_DISABLE", "TRUE");
    // One record read and none reported. The same packet gives 1 and 1 once the switch is unset.
    EXPECT_EQ(process_event_packet(p, r, "SN"), (PacketResult{1, 0}));
  }
  // Unset explicitly, so a value in the environment of the test run cannot change the result.
  log::test::ScopedEnv on("ZARN_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  EXPECT_EQ(process_event_packet(p, r, "SN"), (PacketResult{1, 1}));
}

// ---- MTBF ----------------------------------------------------------------------------------------------

const core::HmsCodeInfo* glove_code(bool (*pick)(const core::HmsCodeInfo&)) {
  // Codes are picked by property, not by number. The returned pointer is used after this local is
  // gone, so the table must be a view of lasting storage.
  const auto all = core::glove_hms_codes();
  const auto it = std::find_if(all.begin(), all.end(), pick);
  return it == all.end() ? nullptr : &*it;
}

HmsCodesFrame frame(std::vector<HmsErrorCode> codes, bool rising, std::uint32_t power_on_s = 0,
                    std::uint32_t total = 0, std::uint32_t fault_free = 0, std::uint32_t last_fall = 0) {
  HmsCodesFrame f;
  f.codes = std::move(codes);
  f.fault_rising = rising;
  f.power_on_s = power_on_s;
  f.power_on_total_s = total;
  f.fault_free_sec = fault_free;
  f.last_fall_s = last_fall;
  return f;
}

TEST(MtbfTracker, ReportedCodesOfAFrame) {
  const auto* warning = glove_code([](const core::HmsCodeInfo& c) { return c.severity == "Warning" && !c.is_test; });
  const auto* test_code = glove_code([](const core::HmsCodeInfo& c) { return c.is_test; });
  const auto* error = glove_code([](const core::HmsCodeInfo& c) { return c.severity != "Warning" && !c.is_test; });
  ASSERT_TRUE(warning && test_code && error);
  // The unknown-code checks need a number that is absent from the table.
  ASSERT_EQ(core::glove_hms_code_info(0x7ABC), nullptr);
  const auto f = frame({{5, 0}, {5, warning->code}, {6, test_code->code}, {7, error->code}, {5, 0x7ABC}}, true);
  char expected[16];
  std::snprintf(expected, sizeof expected, "11-07-%04X", error->code);
  EXPECT_EQ(reported_codes(kFamilyGlove, f), (std::vector<std::string>{expected, "11-05-7ABC"}))
      << "code 0, Warning and test entries left out; an unknown code kept";
}

TEST(MtbfTracker, FramesAndTheFinalReport) {
  const auto* error = glove_code([](const core::HmsCodeInfo& c) { return c.severity != "Warning" && !c.is_test; });
  const auto* warning = glove_code([](const core::HmsCodeInfo& c) { return c.severity == "Warning" && !c.is_test; });
  ASSERT_TRUE(error && warning);

  mtbf_start("G1", 1, kFamilyGlove);
  // State 2 means no frame yet. The checks below see 1 after a reportable code and 0 after a frame
  // without one.
  EXPECT_EQ(mtbf_entry("G1")->state, 2);
  // 7199 seconds of total power-on time make 119 whole minutes, rounded down, and the healthy time
  // is the frame's own 42.
  auto report = mtbf_update("G1", 1, frame({{5, 0x2003}}, true, 100, 7199, 42, 0));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error_codes, std::vector<std::string>{"11-05-2003"});
  EXPECT_EQ(report->healthy_sec, 42u);
  EXPECT_EQ(report->active_min, 119u);
  EXPECT_EQ(mtbf_update("G1", 1, frame({{5, 0x2003}}, false, 110)), std::nullopt) << "no rising edge";
  EXPECT_EQ(mtbf_entry("G1")->state, 1);
  // The last frame still held the code, so there is no final report, but taking it removes the
  // entry all the same.
  EXPECT_EQ(mtbf_take_final("G1"), std::nullopt) << "faulted at the close";
  EXPECT_EQ(mtbf_entry("G1"), std::nullopt);

  mtbf_start("G2", 1, kFamilyGlove);
  EXPECT_EQ(mtbf_update("G2", 1, frame({{5, warning->code}}, true, 100)), std::nullopt) << "Warning only";
  EXPECT_EQ(mtbf_entry("G2")->state, 0);
  EXPECT_EQ(mtbf_update("G2", 1, frame({{5, 0}}, true, 100)), std::nullopt) << "code 0";

  mtbf_start("G3", 4, kFamilyGlove);
  EXPECT_EQ(mtbf_take_final("G3"), std::nullopt) << "no frame before the close";

  // Healthy time since the later of the connection's first frame and the last fall.
  const struct {
    std::uint32_t last_fall;
    std::uint32_t healthy;
  } finals[] = {{50, 600}, {650, 50}, {900, 0}};
  // The first frame is at 100 and the last at 700. A fall at 50 is before the first frame, so 700
  // - 100 = 600; a fall at 650 leaves 50; a fall at 900 is past the last frame and gives 0 instead
  // of wrapping.
  for (const auto& c : finals) {
    // Started again each time, because the final report takes the entry away.
    mtbf_start("G4", 1, kFamilyGlove);
    (void)mtbf_update("G4", 1, frame({}, false, 100, 119, 0, 0));
    (void)mtbf_update("G4", 1, frame({}, false, 700, 7200, 0, c.last_fall));
    EXPECT_EQ(mtbf_take_final("G4"), (MtbfReport{{}, c.healthy, 120})) << c.last_fall;
  }
  (void)error;
}

TEST(MtbfTracker, AHigherGenerationOwnsTheEntry) {
  mtbf_start("H1", 3, kFamilyHand2);
  mtbf_start("H1", 2, kFamilyHand2);
  EXPECT_EQ(mtbf_entry("H1")->generation, 3u) << "a lower generation leaves the entry alone";
  mtbf_start("H1", 5, kFamilyHand2);
  // Generation 5 replaced the entry, so a frame from 3 is ignored even with a reportable code, and
  // the state stays at 2.
  EXPECT_EQ(mtbf_update("H1", 3, frame({{1, 0x7ABC}}, true)), std::nullopt) << "the old connection's frame";
  EXPECT_EQ(mtbf_entry("H1")->state, 2);
  mtbf_stop("H1", 3);
  EXPECT_TRUE(mtbf_entry("H1")) << "stop of another generation";
  EXPECT_TRUE(mtbf_update("H1", 5, frame({{1, 0x7ABC}}, true)));
  EXPECT_EQ(mtbf_entry("H1")->family, kFamilyHand2);
  mtbf_stop("H1", 5);
  EXPECT_EQ(mtbf_entry("H1"), std::nullopt);
}

TEST(MtbfTracker, TheCloseRemovesTheEntryEvenWithReportingOff) {
  for (const auto& value : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    log::test::ScopedEnv env("ZARN_DEVICE_TELEMETRY_DISABLE", value);
    mtbf_start("C1", 1, kFamilyGlove);
    (void)mtbf_update("C1", 1, frame({}, false, 10, 60, 0, 0));
    (void)mtbf_update("C1", 1, frame({}, false, 70, 120, 0, 0));
    // 70 - 10 gives 60 healthy seconds, and 120 seconds in total give 2 minutes. With the switch
    // on there is no report, yet the entry must still go.
    EXPECT_EQ(final_mtbf_report("C1"), value ? std::nullopt : std::optional(MtbfReport{{}, 60, 2}));
    EXPECT_EQ(mtbf_entry("C1"), std::nullopt);
  }
}

}  // namespace
}  // namespace device_source_test
}  // namespace zarn::sdk::telemetry::device_source
