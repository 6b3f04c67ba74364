/*
 * Runs a DeviceLogWriter against real files and reads back what its background thread wrote. Where
 * a test owns the writer, it queues frames inside a block; leaving the block destroys the writer,
 * which drains its queue, so files and warnings are complete when the later checks run.
 * expect_records then parses a file with FlashLogRecords, while LogCapture supplies the
 * diagnostics. Failures are provoked with a file in place of a directory, a lowered file-size
 * limit and a FIFO without a reader.
 */
#include "zarn/sdk/log/file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "log/support.hpp"
#include "zarn/sdk/log/flash_export.hpp"

namespace zarn::sdk::log {
namespace file_writer_test {  // its own names in the unity unit it shares
namespace {

using test::LogCapture;
using test::TempDir;

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Expected {
  std::uint64_t timestamp;
  std::vector<std::uint8_t> payload;
};

// The match is exact both ways: a missing or altered record fails in the loop, an extra record or
// leftover bytes fail after it. ASSERT_TRUE returns only from this helper, so the caller goes on
// with its next check.
void expect_records(const std::filesystem::path& path, const std::vector<Expected>& expected) {
  const auto bytes = read_all(path);
  FlashLogRecords records(bytes);
  for (const auto& e : expected) {
    const auto r = records.next();
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->timestamp, e.timestamp);
    EXPECT_EQ(std::vector<std::uint8_t>(r->payload.begin(), r->payload.end()), e.payload);
  }
  EXPECT_FALSE(records.next().has_value());
  EXPECT_TRUE(records.remaining().empty()) << "stray bytes after the last record";
}

DeviceLogFrame frame(const std::filesystem::path& path, std::uint64_t ts, std::vector<std::uint8_t> payload) {
  return DeviceLogFrame{path, std::move(payload), ts};
}

TEST(DeviceLogFile, LayoutRoundTripsThroughTheRecordReader) {
  TempDir dir;
  const auto day = dir.path() / "logs" / "device_2025-03-01.bin";  // the directory is created on first open
  const auto other = dir.path() / "device_2025-03-02.bin";
  const std::vector<std::uint8_t> max(65535, 0xAB);
  LogCapture capture;
  {
    DeviceLogWriter writer;
    ASSERT_TRUE(writer.running());
    EXPECT_TRUE(writer.enqueue(frame(day, 0x0102030405060708ull, {'a', 'b', 'c'})));
    EXPECT_TRUE(writer.enqueue(frame(day, 2, {})));
    EXPECT_TRUE(writer.enqueue(frame(other, 3, {0x00, 0xFF})));  // switches files, then back
    EXPECT_TRUE(writer.enqueue(frame(day, 4, max)));
    EXPECT_TRUE(writer.enqueue(frame(day, 5, std::vector<std::uint8_t>(65536, 1))));
    EXPECT_TRUE(writer.enqueue(frame(day, 6, {'z'})));
  }
  // The 65536-byte frame, timestamp 5, leaves nothing behind, and frame 6 after it is still
  // written: a refused length neither tears the file nor stops it.
  expect_records(day, {{0x0102030405060708ull, {'a', 'b', 'c'}}, {2, {}}, {4, max}, {6, {'z'}}});
  expect_records(other, {{3, {0x00, 0xFF}}});

  const auto bytes = read_all(day);
  ASSERT_GE(bytes.size(), 10u);
  // Pins the bytes independently of the reader: eight timestamp bytes, lowest first, then length 3
  // as 03 00, then the payload.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 13),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 3, 0, 'a', 'b', 'c'}));
  // Each record costs 10 header bytes plus its payload: 13 for abc, 10 for the empty one, 65545
  // for the maximum and 11 for z.
  EXPECT_EQ(bytes.size(), 13u + 10u + (10u + 65535u) + 11u);
  // Skips the 13-byte and 10-byte records and then the timestamp, landing on the length field,
  // where 65535 is FF FF.
  const auto max_header = bytes.begin() + 23 + 8;
  EXPECT_EQ(max_header[0], 0xFF);
  EXPECT_EQ(max_header[1], 0xFF);

  const auto warnings = capture.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Failed to write log frame to " + day.string() + ": data length 65536 exceeds u16::MAX (65535)");
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "zarn_sdk::log::file_writer");
}

TEST(DeviceLogFile, FramesOfTwoDevicesShareTheDailyFileInQueueOrder) {
  TempDir dir;
  const auto day = dir.path() / "device_2025-03-01.bin";
  std::vector<Expected> expected;
  {
    DeviceLogWriter writer;
    for (std::uint64_t i = 0; i < 200; ++i) {
      // The letter alternates between the two devices; i stays below 200, so the second byte is
      // unique to its frame.
      std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i % 2 == 0 ? 'A' : 'B'), static_cast<std::uint8_t>(i)};
      expected.push_back({i, payload});
      ASSERT_TRUE(writer.enqueue(frame(day, i, payload)));
    }
  }
  expect_records(day, expected);
}

TEST(DeviceLogFile, APathThatFailedToOpenIsDroppedUntilAnotherPathFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file");  // a file where a directory should be
  const auto bad1 = dir.path() / "file" / "device_a.bin";
  const auto bad2 = dir.path() / "file" / "device_b.bin";
  const auto good = dir.path() / "device_ok.bin";
  LogCapture capture;
  {
    DeviceLogWriter writer;
    writer.enqueue(frame(bad1, 1, {1}));
    writer.enqueue(frame(good, 2, {2}));
    writer.enqueue(frame(bad1, 3, {3}));  // silently dropped, also after another path was written
    writer.enqueue(frame(good, 4, {4}));
    writer.enqueue(frame(bad2, 5, {5}));  // replaces the remembered path
    writer.enqueue(frame(bad1, 6, {6}));  // so this one is tried again
  }
  expect_records(good, {{2, {2}}, {4, {4}}});
  const auto warnings = capture.texts(spdlog::level::warn);
  // Frames 1, 5 and 6 each warn. Frame 3 does not, because bad1 is still the one remembered
  // failure; bad2 then takes its place, which lets frame 6 try bad1 again.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to open log file " + bad1.string() + ": ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Failed to open log file " + bad2.string() + ": ")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("Failed to open log file " + bad1.string() + ": ")) << warnings[2];
  const auto debug = capture.texts(spdlog::level::debug);
  // One open for two writes: the dropped bad1 frame between them did not make the writer reopen
  // the good file.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Device log file opened: " + good.string()), 1);
}

// A file-size limit makes the kernel cut a write short, or refuse it, as a full disk would.
class FileSizeLimit {
 public:
  // The limit is process-wide, so it reaches the writer thread too.
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process; with the signal ignored, a write that cannot store a
    // single byte fails with EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    // Only the soft limit drops; the hard one stays, so the destructor may raise the limit again
    // without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler comes back after the limit, so no write meets the low limit with the default
    // action in force.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(DeviceLogFile, AShortWriteStopsTheFileSoNoRecordIsMisframed) {
  TempDir dir;
  const auto torn = dir.path() / "device_torn.bin";
  const auto full = dir.path() / "device_full.bin";
  LogCapture capture;
  {
    // Declared before the writer and therefore destroyed after it, which keeps the limit in force
    // during the final drain.
    const FileSizeLimit limit(20);
    DeviceLogWriter writer;
    writer.enqueue(frame(torn, 1, {1, 2, 3}));        // 13 bytes
    writer.enqueue(frame(torn, 2, {1, 2, 3, 4, 5}));  // 15 bytes, only 7 fit
    writer.enqueue(frame(torn, 3, {9}));              // dropped: it would follow a torn record
    writer.enqueue(frame(full, 4, std::vector<std::uint8_t>(10, 7)));  // exactly 20 bytes
    writer.enqueue(frame(full, 5, {5}));  // refused as a whole: the framing stays sound, the file stays open
    writer.enqueue(frame(full, 6, {6}));
  }
  // 13 bytes of the first record plus 7 of the second. The torn tail stays in the file, so
  // expect_records would not accept it.
  EXPECT_EQ(std::filesystem::file_size(torn), 20u);
  EXPECT_EQ(std::filesystem::file_size(full), 20u);
  expect_records(full, {{4, std::vector<std::uint8_t>(10, 7)}});
  const auto warnings = capture.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Failed to write log frame to " + torn.string() +
                             ": short write (7 of 15 bytes); no further frames are written to this file");
  EXPECT_TRUE(warnings[1].starts_with("Failed to write log frame to " + full.string() + ": ")) << warnings[1];
  // Frames 5 and 6 were each attempted and refused; a file given up after the first refusal would
  // leave only one of these warnings.
  EXPECT_EQ(warnings[2], warnings[1]);
}

TEST(DeviceLogFile, AFullQueueRefusesAtOnceWhileTheDiskIsStalled) {
  TempDir dir;
  // Opening a FIFO for writing blocks until a reader comes: the writer thread stalls on its first frame.
  const auto fifo = dir.path() / "device_fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::size_t accepted = 0;
  std::vector<std::uint8_t> drained;
  std::thread reader;
  {
    DeviceLogWriter writer;
    ASSERT_TRUE(writer.enqueue(frame(fifo, 0, {0})));
    ++accepted;
    // Gives the thread time to take the first frame and block in open, so that the loop below
    // fills the queue itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (accepted < 2 * kDeviceLogQueueCapacity && writer.enqueue(frame(fifo, accepted, {1}))) ++accepted;
    // The frame the stalled writer holds plus a full queue; the one before it may not have been taken yet.
    EXPECT_GE(accepted, kDeviceLogQueueCapacity);
    EXPECT_LE(accepted, kDeviceLogQueueCapacity + 1);
    EXPECT_FALSE(writer.enqueue(frame(fifo, 9999, {2})));

    // The reader lets the blocked open return. It has to start before the scope ends, since the
    // writer's destructor waits for the drain and would otherwise hang on the FIFO.
    reader = std::thread([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      std::uint8_t buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) drained.insert(drained.end(), buf, buf + n);
      ::close(fd);
    });
    // Leaving the scope drains the queue into the FIFO and closes it, which ends the reader.
  }
  reader.join();
  FlashLogRecords records(drained);
  std::size_t count = 0;
  while (records.next()) ++count;
  EXPECT_EQ(count, accepted);
}

TEST(DeviceLogFile, DirectoryAndDailyFileName) {
  test::ScopedEnv home("HOME", "/tmp/zarn-home");
  EXPECT_EQ(device_log_dir(), std::filesystem::path("/tmp/zarn-home/.zarn/logs"));

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  EXPECT_EQ(device_log_file_path("/x"), std::filesystem::path("/x") / (std::string("device_") + date + ".bin"));
}

TEST(DeviceLogFile, TheProcessWideWriterStartsOnFirstUse) {
  TempDir dir;
  const auto path = dir.path() / "device_global.bin";
  const std::vector<std::uint8_t> payload{9, 8, 7};
  // No destructor drains this writer within the test, so the file is polled until it holds 10
  // header bytes plus 3 of payload.
  ASSERT_TRUE(enqueue_device_log_frame(path, 42, payload));
  auto size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    // Until the thread has created the file the size query fails, which counts as empty.
    return ec ? 0 : n;
  };
  // Gives up after 500 waits of 10 ms, about 5 s; expect_records then reports what is lacking.
  for (int i = 0; i < 500 && size() < 13; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_records(path, {{42, payload}});
}

}  // namespace
}  // namespace file_writer_test
}  // namespace zarn::sdk::log
