/*
 * Checks the on-disk event queue and the batcher that fills it, each test in a temporary directory
 * of its own. Writing packs records into one gzip file named by a millisecond time, listing
 * returns the files in name order, and the size limit deletes from the front of that order.
 * Expected bytes and damaged files are built by hand, partly with the gzip command, so a mistake
 * shared by writer and reader still shows. The batcher tests push numbered events and read the
 * files back to see which survived.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "telemetry/batcher.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/support.hpp"

namespace zarn::sdk::telemetry {
namespace queue_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using test::record;
using test::TempDir;

// Puts the lowest byte first whatever the host's byte order: le64(2) is a byte 2 followed by seven
// zero bytes.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(QueueFile, LayoutAfterGunzipIsTheCountThenLengthPrefixedTexts) {
  TempDir dir;
  const std::vector<AnalyticsEvent> records = {
      {"behavior.cli_command", "did", R"({"a":1})", "2026-01-02T03:04:05+00:00"},
      {"e", "", "", "t"},  // empty texts stay empty
  };
  // Passing the time in makes the file name predictable.
  const auto path = write_queue_file_at(dir.path(), records, 1767312245123);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(path->filename(), "1767312245123");

  // The count of records comes first, then four texts for each, every one behind its own 8-byte
  // length. An empty text still takes its 8 zero bytes, so the second record cannot shift the
  // fields.
  std::string expected = le64(2);
  for (const auto& r : records) {
    for (const std::string* f : {&r.event, &r.distinct_id, &r.properties, &r.timestamp})
      expected += le64(f->size()) + *f;
  }
  EXPECT_EQ(test::gunzip_with_gzip(*path), expected);

  // The default gzip header: deflate, no flags, modification time 0.
  const std::string raw = test::read_file(*path);
  ASSERT_GE(raw.size(), 10u);
  // The explicit length is needed because the literal contains zero bytes, which would otherwise
  // end the string early. The last two header bytes are not compared.
  EXPECT_EQ(raw.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));

  const auto back = read_queue_file(*path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, records);
  EXPECT_EQ(fs::file_size(*path), raw.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

// One millisecond has room for 100 names: the bare number and the suffixes _1 to _99. The next
// write must fail rather than overwrite queued events.
TEST(QueueFile, NamesInOneMillisecondTakeSuffixesAndAreNeverReplaced) {
  TempDir dir;
  const auto one = std::vector{record("x")};
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    auto path = write_queue_file_at(dir.path(), one, 1700000000000);
    ASSERT_TRUE(path.has_value()) << i;
    got.push_back(path->filename().string());
  }
  EXPECT_EQ(got[0], "1700000000000");
  EXPECT_EQ(got[1], "1700000000000_1");
  EXPECT_EQ(got[99], "1700000000000_99");
  const auto full = write_queue_file_at(dir.path(), one, 1700000000000);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "failed to create unique queue file");
  EXPECT_EQ(list_queue_files(dir.path())->size(), 100u);  // nothing replaced, no temporary file left behind
  // Iterates the directory itself because list_queue_files hides temporary names, so a leftover
  // from the failed write would show only here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 100);
}

TEST(QueueFile, CreatesTheDirectoryAndNamesTheFileByTheClock) {
  TempDir dir;
  // Clock readings before and after the write bracket the time in the name. stoull stops at an
  // underscore, so a suffix would not disturb the comparison.
  const auto before = queue_clock_ms();
  const auto path = write_queue_file(dir.path() / "a" / "b", std::vector{record("x")});
  ASSERT_TRUE(path.has_value());
  const auto ms = std::stoull(path->filename().string());
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, queue_clock_ms());

  // A regular file in the place of a parent directory makes the creation fail for any user, even
  // one who ignores permissions.
  test::write_file(dir.path() / "file", "x");
  const auto refused = write_queue_file(dir.path() / "file" / "queue", std::vector{record("x")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, QueueErrc::CreateDirectory);
}

TEST(QueueFile, DamagedFilesAreReportedAsUnreadable) {
  TempDir dir;
  const auto good = write_queue_file_at(dir.path(), std::vector{record("x"), record("y")}, 1);
  const std::string whole = test::read_file(*good);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    test::write_file(dir.path() / name, bytes);
    return dir.path() / name;
  };
  // Gives each compressed file its own name, so the paths collected in the table stay distinct.
  int made = 0;
  const auto gz = [&](const std::string& content) {  // a valid gzip stream of the given content
    const auto plain = dir.path() / ".content";
    const auto path = dir.path() / ("gz" + std::to_string(made++));
    test::write_file(plain, content);
    EXPECT_EQ(std::system(("gzip -c < '" + plain.string() + "' > '" + path.string() + "'").c_str()), 0);
    return path;
  };
  // The streams made by gz decompress without error, so their rows test the content checks. For
  // example, "count promises more" announces two records but holds one, with the event "a" and
  // three empty texts.
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"not gzip", write("plain", "hello")},
      {"cut short", write("cut", whole.substr(0, whole.size() / 2))},
      {"under 8 bytes", gz("\x01\x00\x00")},
      {"count promises more", gz(le64(2) + le64(1) + "a" + le64(0) + le64(0) + le64(0))},
      {"not UTF-8", gz(le64(1) + le64(1) + "\xff" + le64(0) + le64(0) + le64(0))},
      {"length beyond the end", gz(le64(1) + le64(1000))},
  };
  for (const auto& c : cases) {
    const auto read = read_queue_file(c.path);
    EXPECT_FALSE(read.has_value()) << c.name;
    fs::remove(c.path);
  }
  // A huge count is not trusted for allocation, and bytes after the last record are ignored.
  const auto huge = gz(le64(1) + le64(1) + "a" + le64(0) + le64(0) + le64(0) + "trailing");
  const auto read = read_queue_file(huge);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->size(), 1u);
  // The largest 64-bit count with no record behind it must come back as an error, not as an
  // exception from reserving memory.
  EXPECT_FALSE(read_queue_file(gz(le64(~0ull))).has_value());
}

TEST(QueueListing, RegularFilesOnlyInByteOrderWithoutTemporaryNames) {
  TempDir dir;
  // A queue directory that does not exist yet is an empty queue, not an error.
  EXPECT_TRUE(list_queue_files(dir.path() / "missing")->empty());
  // Byte order puts _10 before _2, so files of one millisecond are not strictly in the order they
  // were written. Names that are not numbers are listed too, and names starting with a dot are
  // not.
  for (const char* name :
       {"1700000000001", "1700000000000_2", "1700000000000_10", "1700000000000", "foreign", ".tmp-abc", ".hidden"}) {
    test::write_file(dir.path() / name, "x");
  }
  // Numeric names alone do not qualify an entry. The directory, the link to it and the FIFO are
  // skipped, while a link to a regular file counts as a file.
  fs::create_directory(dir.path() / "1700000000005");
  fs::create_directory_symlink(dir.path() / "1700000000005", dir.path() / "1700000000006");
  fs::create_symlink(dir.path() / "foreign", dir.path() / "1700000000007");
  ASSERT_EQ(::mkfifo((dir.path() / "1700000000008").c_str(), 0600), 0);
  EXPECT_EQ(names(*list_queue_files(dir.path())),
            (std::vector<std::string>{"1700000000000", "1700000000000_10", "1700000000000_2", "1700000000001",
                                      "1700000000007", "foreign"}));
}

TEST(QueueSizeLimit, DeletesOldestUntilWithinTheLimit) {
  TempDir dir;
  const auto file = [&](const std::string& name, std::size_t size) {
    test::write_file(dir.path() / name, std::string(size, 'x'));
  };
  file("100", 400);
  file("200", 300);
  file("300", 300);
  fs::create_directory(dir.path() / "150");  // not counted
  ASSERT_TRUE(enforce_queue_size_limit(dir.path(), 1000).has_value());
  EXPECT_EQ(list_queue_files(dir.path())->size(), 3u);  // exactly at the limit

  // The total is now 1001, one byte over, so the oldest file goes and 601 bytes stay.
  file("400", 1);
  ASSERT_TRUE(enforce_queue_size_limit(dir.path(), 1000).has_value());
  EXPECT_EQ(names(*list_queue_files(dir.path())), (std::vector<std::string>{"200", "300", "400"}));

  // 601 and 750 make 1351. Deleting "200" leaves 1051, still too much, and deleting "300" leaves
  // 751.
  file("500", 750);  // 351 over: the two oldest go
  ASSERT_TRUE(enforce_queue_size_limit(dir.path(), 1000).has_value());
  EXPECT_EQ(names(*list_queue_files(dir.path())), (std::vector<std::string>{"400", "500"}));
  EXPECT_TRUE(enforce_queue_size_limit(dir.path() / "missing", 1000).has_value());
}

TEST(QueueSizeLimit, RemovesOnlyStaleTemporaryFiles) {
  TempDir dir;
  test::write_file(dir.path() / ".tmp-old", "x");
  test::write_file(dir.path() / ".tmp-new", "x");
  test::write_file(dir.path() / ".other", "x");
  // Age and prefix must both match. A fresh .tmp- file may belong to a write still in progress,
  // and .other is just as old but lacks the prefix.
  fs::last_write_time(dir.path() / ".tmp-old", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(dir.path() / ".other", fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_TRUE(enforce_queue_size_limit(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / ".tmp-old"));
  EXPECT_TRUE(fs::exists(dir.path() / ".tmp-new"));
  EXPECT_TRUE(fs::exists(dir.path() / ".other"));
}

TEST(Batcher, WritesAtFiftyAndOnRequestButNeverAnEmptyFile) {
  TempDir dir;
  Batcher batcher{QueueHandle(dir.path())};
  batcher.write_buffered_events();
  EXPECT_TRUE(list_queue_files(dir.path())->empty());
  // One short of the threshold, so nothing may reach the disk yet. The next push writes all 50 and
  // empties the buffer.
  for (int i = 0; i < 49; ++i) batcher.push(record("e" + std::to_string(i)));
  EXPECT_TRUE(list_queue_files(dir.path())->empty());
  batcher.push(record("e49"));
  ASSERT_EQ(list_queue_files(dir.path())->size(), 1u);
  EXPECT_EQ(batcher.buffered(), 0u);
  batcher.push(record("late"));
  batcher.write_buffered_events();
  // Reads 50 events from the first file and one from the second. Even if both were written in the
  // same millisecond, the suffixed name sorts after the bare one, so the order holds.
  const auto events = test::queued_events(dir.path());
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events.front().event, "e0");
  EXPECT_EQ(events[49].event, "e49");
  EXPECT_EQ(events.back().event, "late");
}

TEST(Batcher, FailedWritesKeepTheEventsAndTrimPastTwoHundredFifty) {
  TempDir dir;
  test::write_file(dir.path() / "blocked", "a file where the queue directory should be");
  // The queue's parent is a regular file, so each write fails when it tries to create the
  // directory.
  Batcher batcher{QueueHandle(dir.path() / "blocked" / "queue")};
  for (int i = 0; i < 250; ++i) batcher.push(record("e" + std::to_string(i)));
  EXPECT_EQ(batcher.buffered(), 250u);  // failed at 50, 51, ... 250 without trimming
  // 251 buffered events exceed the limit of 250, so the failed write drops e0 to e200 and keeps
  // e201 to e250.
  batcher.push(record("e250"));
  EXPECT_EQ(batcher.buffered(), 50u);  // the failed write with 251 kept the newest 50

  // With the obstacle gone, the same batcher creates the directory and writes what it kept,
  // without needing a new push.
  fs::remove(dir.path() / "blocked");
  batcher.write_buffered_events();
  const auto events = test::queued_events(dir.path() / "blocked" / "queue");
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.front().event, "e201");
  EXPECT_EQ(events.back().event, "e250");
}

}  // namespace
}  // namespace queue_test
}  // namespace zarn::sdk::telemetry
