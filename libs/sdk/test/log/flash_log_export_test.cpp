// The flash-log read-out against the simulator's flash log: one row per device behaviour, the file compared with
// the log the simulator holds, and python3's json reading every line.
#include "zarn/sdk/log/flash_log_export.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/flash_log.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::log {
namespace {

namespace fs = std::filesystem;
using rt::log::Level;
constexpr std::string_view kTarget = "zarn_sdk::device";

// The text an export should write for these entries. It calls flash_log_line itself, so comparing
// against it proves order and completeness, while the line format is pinned by the FlashLogLine
// test.
std::string render(const std::vector<sim::FlashLogEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // A level of 5 does not decode, so the export skips such an entry and it gets no line here
    // either.
    if (e.level < 5) out += flash_log_line(e.timestamp_ms, {e.level, e.target, e.message});
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The log stays reachable beside the device, so a test can read its records after the export,
// including those added meanwhile.
struct Fitted {
  std::unique_ptr<sim::test::SimDevice> device;
  std::shared_ptr<sim::FlashLog> log;
};

// Connects a simulated device whose flash log follows setup, then applies each fault rule. An
// ASSERT inside the setup lambda leaves only the lambda, so callers check the returned pointers
// before using them.
Fitted fit(const sim::FlashLogSetup& setup, const std::vector<std::string>& faults, std::string sn = {}) {
  Fitted f;
  f.device = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.sn = std::move(sn), .setup = [&](sim::DeviceModel& m) {
    auto log = sim::fit_flash_log(m, setup);
    ASSERT_TRUE(log) << log.error();
    f.log = *log;
    for (const auto& rule : faults) ASSERT_EQ(f.log->apply(rule), "ok") << rule;
  }});
  return f;
}

struct Row {
  const char* name = "";
  sim::FlashLogSetup setup = {};
  std::vector<std::string> faults = {};
  std::optional<std::string> error = {};  // none: the export succeeds with the whole log
  // A diagnostic the row must leave, and how many times.
  Level level = Level::Warn;
  std::string diagnostic = {};
  // Compared as an exact count, and only if diagnostic is not empty.
  std::size_t times = 0;
};

class Export : public ::testing::TestWithParam<Row> {};

// A row ends in one of two ways: a failure with the exact message and an empty directory, or
// success with a single file equal to the rendered log. The log is rendered after the export, so
// records the device added during it count as well.
TEST_P(Export, AgainstTheSimulator) {
  const Row& row = GetParam();
  auto f = fit(row.setup, row.faults);
  ASSERT_TRUE(f.device && f.log);
  test::TempDir dir;
  rt::log::Capture logs;
  auto path = export_flash_log(*f.device->device, {.directory = dir.path()});
  if (!row.diagnostic.empty()) {
    EXPECT_EQ(logs.count(row.level, kTarget, row.diagnostic), row.times) << row.diagnostic;
  }
  if (row.error) {
    ASSERT_FALSE(path) << path->string();
    EXPECT_EQ(path.error().message(), *row.error);
    EXPECT_TRUE(dir_entries(dir.path()).empty()) << dir_entries(dir.path())[0];
    return;
  }
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{path->filename().string()});
  EXPECT_EQ(read_all(*path), render(f.log->records()));
}

const char* const kBusy = "another flash-log export is running on this device; retry once it finishes";

// Pairs of rows fix the retry limits from both sides: five foreign echoes are resent with a
// warning each, and a sixth ends the export as busy; three invalidations are survived, and a
// fourth exceeds the budget. Head19 and Head21 likewise show that a head is refused for being too
// short or too long.
INSTANTIATE_TEST_SUITE_P(
    Rows, Export,
    ::testing::Values(
        Row{"Empty", {.records = 0}, {}, {}},
        Row{"RecordsSplitAcrossChunks", {.records = 300}, {}, {}},
        Row{"ShortReplies", {.records = 60}, {"short=37"}, {}},
        Row{"Legacy", {.records = 120}, {"legacy"}, {}, Level::Warn, "answered without the request echo", 1},
        Row{"FiveForeignEchoes", {.records = 50}, {"foreign=5"}, {}, Level::Warn, "while we asked for 0; resending (", 5},
        Row{"SixForeignEchoes", {.records = 50}, {"foreign=6"}, kBusy, Level::Error,
            "kept answering a foreign request (asked sid=", 1},
        Row{"ThreeInvalidations", {.records = 90}, {"invalidate=3"}, {}},
        Row{"FourInvalidations", {.records = 90}, {"invalidate=4"}, "snapshot invalidated, exceeded retry budget"},
        Row{"Head19", {}, {"head-len=19"}, "malformed head/chunk payload"},
        Row{"Head21", {}, {"head-len=21"}, "malformed head/chunk payload"},
        Row{"FiveByteOkReply", {}, {"cut=5"}, "malformed head/chunk payload"},
        Row{"OkWithoutData", {}, {"ok-empty"}, "malformed head/chunk payload", Level::Error,
            "returned OK with an empty payload at offset 0", 1},
        Row{"MoreThanAsked", {}, {"overlong"}, "malformed head/chunk payload"},
        Row{"UndefinedStatus", {}, {"status=0x42@0"}, "malformed head/chunk payload", Level::Error,
            "unknown flash_log/chunk status byte: 0x42", 1},
        Row{"OutOfRange", {.records = 60}, {"status=0xFD@1024"}, "device returned offset out of range"},
        Row{"DeviceError", {}, {"status=0xFF@0"}, "device returned generic device error"},
        Row{"LevelFiveSkipped", {.records = 20}, {"bad-level=3"}, {}, Level::Warn, "skipping bad flash-log frame at ts=",
            1},
        Row{"NotOffered", {.offered = false}, {}, "device does not support flash log export"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Export, TruncatedLastRecordYieldsTheWholeOnes) {
  auto entries = sim::seeded_flash_log(7, 30);
  auto image = sim::encode_flash_log(entries);
  // Cuts into the last record only. Being incomplete it gets no line, yet the export itself still
  // succeeds.
  image.resize(image.size() - 3);
  auto f = fit({.image = image}, {});
  ASSERT_TRUE(f.device);
  test::TempDir dir;
  auto path = export_flash_log(*f.device->device, {.directory = dir.path()});
  ASSERT_TRUE(path) << path.error().message();
  entries.pop_back();
  EXPECT_EQ(read_all(*path), render(entries));
}

TEST(Export, InvalidatedSnapshotsLeaveOnlyTheLastRead) {
  auto f = fit({.records = 90}, {"invalidate=3"});
  ASSERT_TRUE(f.device);
  // Taken before the export, since the device adds a record for each invalidation while it runs.
  const std::size_t before = f.log->records().size();
  test::TempDir dir;
  auto path = export_flash_log(*f.device->device, {.directory = dir.path()});
  ASSERT_TRUE(path) << path.error().message();
  // Each invalidation wrote a record: a file without truncation would hold the first records several times.
  EXPECT_EQ(f.log->records().size(), before + 3);
  EXPECT_EQ(read_all(*path), render(f.log->records()));
}

// Names: the serial made safe, and the counter on a clash.
TEST(Export, FileNames) {
  // The slash and the space each become an underscore, giving a_b_c in the file name.
  auto f = fit({.records = 3}, {}, "a/b c");
  ASSERT_TRUE(f.device);
  test::TempDir dir;
  // The plain names of this second and the next few exist already.
  const std::time_t now = std::time(nullptr);
  // The export reads the clock itself, perhaps in a later second than now. Occupying five
  // consecutive names makes a clash certain as long as it picks its name within that span.
  for (int s = 0; s < 5; ++s) {
    const std::time_t t = now + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
    std::ofstream(dir.path() / ("flash_a_b_c_" + std::string(buf) + ".jsonl")) << "taken";
  }
  auto path = export_flash_log(*f.device->device, {.directory = dir.path()});
  ASSERT_TRUE(path) << path.error().message();
  const std::string name = path->filename().string();
  EXPECT_TRUE(name.starts_with("flash_a_b_c_")) << name;
  // The plain name counts as the first, so the counter starts at 2.
  EXPECT_TRUE(name.ends_with("-2.jsonl")) << name;
  EXPECT_EQ(read_all(*path), render(f.log->records()));
}

TEST(Export, FilterAppliesToTargetAndMessage) {
  auto f = fit({.records = 10}, {});
  ASSERT_TRUE(f.device);
  test::TempDir dir;
  // The filter answers x whatever it gets, so target and message of each line become x while
  // timestamp and level stay.
  auto path = export_flash_log(*f.device->device,
                               {.directory = dir.path(), .filter = [](std::string_view) { return std::string("x"); }});
  ASSERT_TRUE(path) << path.error().message();
  std::string want;
  // Unlike render, this keeps every level, so it needs a log without entries of level 5.
  for (const auto& e : f.log->records()) want += flash_log_line(e.timestamp_ms, {e.level, "x", "x"});
  EXPECT_EQ(read_all(*path), want);
}

// Two exports of one device at once see each other's chunk requests: each one ends with the whole log or with
// Busy, never with a file that mixes their chunks.
TEST(Export, InterleavedExportsNeverMixTheirChunks) {
  auto f = fit({.records = 400}, {});
  ASSERT_TRUE(f.device);
  const std::string want = render(f.log->records());
  test::TempDir a, b;
  // Both begin as errors, not as empty paths. Each thread then assigns only its own result, and
  // neither is read before the join.
  std::expected<fs::path, FlashExportError> ra = std::unexpected(FlashExportError{}), rb = ra;
  std::thread other([&] { rb = export_flash_log(*f.device->device, {.directory = b.path()}); });
  ra = export_flash_log(*f.device->device, {.directory = a.path()});
  other.join();
  for (const auto* r : {&ra, &rb}) {
    // Which branch an export takes depends on timing, so both outcomes are accepted, but no third
    // one.
    if (*r) {
      EXPECT_EQ(read_all(**r), want);
    } else {
      EXPECT_EQ(r->error().message(), kBusy);
    }
  }
}

// An outside reader: python3's json takes every line, with the four keys in order.
TEST(Export, LinesAreJsonWithTheFourKeysInOrder) {
  auto f = fit({.records = 200}, {});
  ASSERT_TRUE(f.device);
  test::TempDir dir;
  auto path = export_flash_log(*f.device->device, {.directory = dir.path()});
  ASSERT_TRUE(path) << path.error().message();
  const fs::path script = dir.path() / "check.py";
  // json.loads keeps the order of the keys, so comparing list(obj) checks order as well as names.
  // A failed assert ends python3 with a nonzero status, which pclose reports below.
  std::ofstream(script) << "import json, sys\n"
                           "n = 0\n"
                           "for line in open(sys.argv[1], encoding='utf-8'):\n"
                           "    obj = json.loads(line)\n"
                           "    assert list(obj) == ['timestamp_ms', 'level', 'target', 'message'], list(obj)\n"
                           "    assert line.startswith('{\"timestamp_ms\":') and line.endswith('}\\n')\n"
                           "    n += 1\n"
                           "print(n)\n";
  const std::string cmd = std::string(ZARN_PYTHON3) + " " + script.string() + " " + path->string();
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  // One line for each of the 200 records, so a missing line fails even if the others parse.
  EXPECT_EQ(std::string(buf, n), "200\n");
}

TEST(FlashLogLine, EscapesAndKeepsUtf8) {
  EXPECT_EQ(flash_log_line(12, {3, "a\"b", "温度\\ \t\x01"}),
            "{\"timestamp_ms\":12,\"level\":\"Warn\",\"target\":\"a\\\"b\",\"message\":\"温度\\\\ \\t\\u0001\"}\n");
}

// A stream of three records cut at every byte position gives the lines of the whole stream.
TEST(FlashLogLineWriter, EveryCutGivesTheSameLines) {
  const auto entries = sim::seeded_flash_log(3, 3);
  const auto bytes = sim::encode_flash_log(entries);
  // Includes 0 and the full size, so an empty first or second chunk is covered too. A cut inside a
  // record requires the writer to hold the partial bytes until the next write_chunk.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    std::string out;
    FlashLogLineWriter writer([&out](std::string_view line) -> std::expected<void, std::string> {
      out += line;
      return {};
    });
    const std::span<const std::uint8_t> all(bytes);
    ASSERT_TRUE(writer.write_chunk(all.first(cut)));
    ASSERT_TRUE(writer.write_chunk(all.subspan(cut)));
    EXPECT_EQ(out, render(entries)) << "cut at " << cut;
    EXPECT_EQ(writer.lines(), 3u);
  }
}

TEST(FlashLogEntryDecode, RefusesWhatNoFirmwareWrites) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {5, 0, 0},              // level 5
      {2, 3, 'a', 'b'},       // target runs past the payload
      {2, 1, 'a', 1, 0xFF},   // message not UTF-8
      {},                     // nothing
  };
  for (const auto& p : bad) {
    auto e = decode_flash_log_entry(p);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "malformed head/chunk payload");
  }
  // The layout that the payloads above violate: level 4, target length 1 and t, then message
  // length 2 and hi.
  EXPECT_EQ(decode_flash_log_entry(std::vector<std::uint8_t>{4, 1, 't', 2, 'h', 'i'}),
            (FlashLogEntry{4, "t", "hi"}));
}

}  // namespace
}  // namespace zarn::sdk::log
