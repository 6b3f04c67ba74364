// The telemetry ring export against the simulator's ring: one row per device behaviour.
#include "telemetry/device_source/export.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zarn/runtime/log.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/sim/telemetry_ring.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

using rt::log::Level;
using Kind = TelemetryExportError::Kind;

// Builds a record with the 0x08 bit set, the bit that makes the exporter treat it as important.
// Extra flags are OR-ed in, so 0x01 gives 0x09. The timestamp follows seq (seq 3 gives 5003 ms),
// so records built in seq order are also in time order.
sim::TelemetryRecord important(std::uint16_t id, std::uint8_t seq, std::uint8_t flags = 0) {
  return {.ts_ms = 5000u + seq, .node_id = 1, .active_min = 9, .id = id, .seq = seq,
          .flags = static_cast<std::uint8_t>(flags | 0x08)};
}

// n important 0xFF01 records: n events.
std::vector<std::uint8_t> ring_of(std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The index doubles as the sequence number and is cut to 8 bits; the largest ring built here
    // has 60 records, so it doesn't wrap.
    const auto r = sim::ring_record(important(0xFF01, static_cast<std::uint8_t>(i)));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// The ring is held beside the device so a test can still read its request counter after
// connecting.
struct Fitted {
  std::unique_ptr<sim::test::SimDevice> device;
  std::shared_ptr<sim::FlashLog> ring;
};

// The ring is fitted inside the connect callback, so image and faults are in place before an
// export can run. A failed ASSERT there leaves only the lambda, not this function, so callers have
// to check what they got back.
Fitted fit(sim::DeviceType type, const sim::TelemetryRingSetup& setup, const std::vector<std::string>& faults) {
  Fitted f;
  f.device = sim::test::connect_sim_device(type, {.setup = [&](sim::DeviceModel& m) {
    auto ring = sim::fit_telemetry_ring(m, setup);
    ASSERT_TRUE(ring) << ring.error();
    f.ring = *ring;
    // Each fault is a text rule that the ring must acknowledge with "ok"; a mistyped rule thus
    // fails the test instead of being ignored.
    for (const auto& rule : faults) ASSERT_EQ(f.ring->apply(rule), "ok") << rule;
  }});
  return f;
}

// One device behaviour and its expected result. The defaults describe a quiet success, and an
// empty diagnostic means the log isn't checked, whatever level and times say.
struct Row {
  const char* name = "";
  std::vector<std::uint8_t> image = {};
  std::vector<std::string> faults = {};
  std::optional<Kind> error = {};  // none: Done
  std::uint64_t frames = 0;
  std::uint32_t round_trips = 0;
  std::uint32_t retries = 0;
  Level level = Level::Warn;
  std::string diagnostic = {};
  std::size_t times = 0;
};

class RingExport : public ::testing::TestWithParam<Row> {};

TEST_P(RingExport, AgainstTheSimulator) {
  const Row& row = GetParam();
  auto f = fit(sim::DeviceType::Glove, {.image = row.image}, row.faults);
  ASSERT_TRUE(f.device && f.ring);
  rt::log::Capture logs;
  std::atomic<bool> cancel{false};
  const auto outcome = export_device_telemetry(*f.device->device, cancel, true, true);
  if (!row.diagnostic.empty()) {
    EXPECT_EQ(logs.count(row.level, kExportTarget, row.diagnostic), row.times) << row.diagnostic;
  }
  // Points into outcome, which outlives it. Both branches set it, and a failed ASSERT returns
  // before it is read, so the shared checks below cover success and failure alike.
  const ExportStats* stats = nullptr;
  if (row.error) {
    const auto* failed = std::get_if<ExportFailed>(&outcome);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.kind, *row.error) << failed->error.message();
    // A failed export reports no frames even when bytes did arrive, as in the row where 1019 of
    // 1020 bytes came.
    EXPECT_EQ(failed->stats.frames, 0u);
    stats = &failed->stats;
  } else {
    const auto* done = std::get_if<ExportDone>(&outcome);
    ASSERT_TRUE(done) << (std::holds_alternative<ExportFailed>(outcome)
                              ? std::get<ExportFailed>(outcome).error.message()
                              : "skipped");
    EXPECT_EQ(done->stats.frames, row.frames);
    EXPECT_EQ(done->stats.events, row.frames) << "one event per important 0xFF01 record";
    EXPECT_EQ(done->stats.reported, row.frames);
    stats = &done->stats;
  }
  // The count is the ring's raw size, including a partial record at the end, and it is expected in
  // failing rows too.
  EXPECT_EQ(stats->byte_count, row.image.size());
  EXPECT_EQ(stats->round_trips, row.round_trips);
  EXPECT_EQ(stats->snapshot_retries, row.retries);
}

std::vector<std::uint8_t> plus(std::vector<std::uint8_t> v, std::size_t extra) {
  v.insert(v.end(), extra, 0);
  return v;
}

// A record takes 34 bytes: 30 records plus 3 bytes are 1023 and fit one window, while 40 records
// (1360) and 60 (2040) need two. Each fault costs a round trip on top: five foreign echoes and two
// windows make 7, three invalidations and two windows make 5. The sixth foreign echo and the
// fourth invalidation end the export, after 6 and 4 trips. Row names become test names, so they
// must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Rows, RingExport,
    ::testing::Values(
        Row{"Empty", {}, {}, {}, 0, 0},
        Row{"HalfARecordAtTheEnd", plus(ring_of(30), 3), {}, {}, 30, 1, 0, Level::Warn,
            "[telemetry] ring byte_count=1023 不是 34 的倍数, 尾部半条记录不读", 1},
        Row{"TwoWindows", ring_of(60), {}, {}, 60, 2},
        Row{"FiveForeignEchoesThenOurs", ring_of(60), {"foreign=5"}, {}, 60, 7, 0, Level::Warn,
            "而不是 0, 重发 (", 5},
        Row{"SixForeignEchoes", ring_of(60), {"foreign=6"}, Kind::Busy, 0, 6, 0, Level::Error,
            "[telemetry] chunk 一直答别人的窗口 (要 sid=", 1},
        Row{"ThreeInvalidations", ring_of(40), {"invalidate=3"}, {}, 40, 5, 3, Level::Warn,
            "[telemetry] 快照失效, 重读 head 从 0 重来 (", 3},
        Row{"FourInvalidations", ring_of(40), {"invalidate=4"}, Kind::SnapshotRetryExhausted, 0, 4, 4},
        Row{"ShortOk", ring_of(30), {"short=1019"}, Kind::Malformed, 0, 1, 0, Level::Error,
            "[telemetry] chunk 状态 OK 但长度不符 (offset=0, 要 1020 字节, 得 1019 字节, byte_count=1020), 放弃", 1},
        Row{"DeviceErrorByte", ring_of(3), {"legacy", "status=0xFF@0"}, Kind::DeviceError, 0, 1},
        Row{"OutOfRange", ring_of(3), {"status=0xFD@0"}, Kind::OffsetOutOfRange, 0, 1},
        Row{"UnknownStatus", ring_of(3), {"status=0x42@0"}, Kind::Malformed, 0, 1, 0, Level::Error,
            "[telemetry] 未知 chunk 状态字节 0x42", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Seven records go in and one has a bad marker, leaving 6 frames. Of those, one is unimportant,
// two join into a single 0xFF03 event, 0xFF02 and 0x0001 give one event each, and the orphan is
// dropped: 3 events. Only 0xFF03 is reported.
TEST(RingExportRecords, MarkersFlagsAndReassembly) {
  std::vector<std::uint8_t> image;
  auto add = [&](const std::vector<std::uint8_t>& r) { image.insert(image.end(), r.begin(), r.end()); };
  add(sim::ring_record(important(0xFF01, 1), 23));               // a bad marker
  add(sim::ring_record({.id = 0xFF01, .seq = 2, .flags = 0}));   // not important
  add(sim::ring_record(important(0xFF03, 3)));                   // 0xFF03 in two records
  // The 0x01 bit marks a continuation. It joins the record before it, which has the same id and
  // the preceding seq.
  add(sim::ring_record(important(0xFF03, 4, 0x01)));
  add(sim::ring_record(important(0xFF02, 5, 0x04)));             // synthesized: an event, never reported
  add(sim::ring_record(important(0x0001, 6)));                   // the fault edge: never reported
  add(sim::ring_record(important(0xFF04, 7, 0x01)));             // an orphan continuation
  auto f = fit(sim::DeviceType::Zh1, {.image = image}, {});
  ASSERT_TRUE(f.device);
  rt::log::Capture logs;
  std::atomic<bool> cancel{false};
  const auto outcome = export_device_telemetry(*f.device->device, cancel, true, true);
  const auto* done = std::get_if<ExportDone>(&outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->stats.malformed_frames, 1u);
  EXPECT_EQ(done->stats.frames, 6u);
  EXPECT_EQ(done->stats.unimportant_frames, 1u);
  EXPECT_EQ(done->stats.events, 3u);
  EXPECT_EQ(done->stats.reported, 1u);
  EXPECT_TRUE(logs.contains(Level::Debug, kExportTarget,
                            "[telemetry] ring 重组丢弃 DropCounts { orphan_continuation: 1, seq_gap: 0, "
                            "replaced_incomplete: 0, unknown_event: 0, lagged_partial: 0 }"));
}

TEST(RingExportGates, SkippedBeforeAnyExchange) {
  auto plain = fit(sim::DeviceType::Zh2, {.image = ring_of(3)}, {});
  auto none = fit(sim::DeviceType::Zh2, {.image = ring_of(3), .capability = std::nullopt}, {});
  // 0x80 has the varint continuation bit set but no byte follows, so the value never ends.
  auto bad = fit(sim::DeviceType::Zh2, {.image = ring_of(3), .capability = std::vector<std::uint8_t>{0x80}}, {});
  ASSERT_TRUE(plain.device && none.device && bad.device);
  std::atomic<bool> cancel{false};
  // Yields nullopt when the export wasn't skipped, so a wrong outcome shows up as a failed
  // comparison.
  auto reason = [&](const Fitted& f, bool init, bool upload) {
    const auto outcome = export_device_telemetry(*f.device->device, cancel, init, upload);
    const auto* skipped = std::get_if<ExportSkipped>(&outcome);
    return skipped ? std::optional(skipped->reason) : std::nullopt;
  };
  EXPECT_EQ(reason(plain, false, true), ExportSkipReason::TelemetryNotInitialized);
  EXPECT_EQ(reason(plain, true, false), ExportSkipReason::UploadDisabled);
  EXPECT_EQ(reason(none, true, true), ExportSkipReason::NoCapability);
  EXPECT_EQ(reason(bad, true, true), ExportSkipReason::NoCapability) << "not a whole varint";
  // The rings hold records, so zero requests shows that the gates decided before anything was
  // asked of the device.
  EXPECT_EQ(plain.ring->requests_received() + none.ring->requests_received() + bad.ring->requests_received(), 0u);
}

TEST(RingExportCancel, ASetFlagEndsTheExportBeforeTheNextWindow) {
  // The first reply is slow, so the flag is surely set before it arrives.
  auto f = fit(sim::DeviceType::Glove, {.image = ring_of(60)}, {"delay=300"});
  ASSERT_TRUE(f.device);
  std::atomic<bool> cancel{false};
  // Sets the flag only once the ring has received a request, so the export is already under way.
  // The deadline lets the thread end, and join return, even if no request ever comes.
  std::thread setter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.ring->requests_received() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cancel = true;
  });
  const auto outcome = export_device_telemetry(*f.device->device, cancel, true, true);
  // Join comes before the first ASSERT: returning early with a joinable thread would terminate the
  // process.
  setter.join();
  const auto* failed = std::get_if<ExportFailed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message(), "export cancelled");
  // 60 records need two windows, so a single round trip means the second was never requested.
  EXPECT_EQ(failed->stats.round_trips, 1u);

  // With the flag set beforehand, the same device is not asked for anything.
  std::atomic<bool> already{true};
  const auto early = export_device_telemetry(*f.device->device, already, true, true);
  ASSERT_TRUE(std::holds_alternative<ExportFailed>(early));
  EXPECT_EQ(std::get<ExportFailed>(early).stats.round_trips, 0u) << "not even the head";
}

}  // namespace
}  // namespace zarn::sdk::telemetry::device_source
