// Files written at their own name: creation, syncs, chunk age, and a writer killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "journal.hpp"
#include "outside_reader.hpp"
#include "zarn/recording/mcap/recover.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::recording::mcap {
namespace {

using namespace std::chrono_literals;
using testing::Journal;
using testing::payload;
using testing::TempDir;

// The 4096-byte chunks keep the tests short: a 100-byte message takes 131 bytes as a record, so
// some thirty of them fill a chunk and a few hundred give a file of many chunks.
Options in_place(unsigned mode = 0666) {
  return {.compression = Compression::Lz4, .chunk_size = 4096, .placement = InPlace{mode}};
}

// Syncing after every chunk, through `hooks`.
Options synced(std::shared_ptr<const FileHooks> hooks) {
  auto options = in_place();
  // By the time another chunk is written more than a nanosecond has passed, so the interval never
  // holds a sync back.
  options.sync_interval = std::chrono::nanoseconds(1);
  options.hooks = std::move(hooks);
  return options;
}

// One creation: `expected` is `mode` with the umask's bits cleared, all in octal. For example 0666
// under umask 022 gives 0644, and under 077 gives 0600.
struct UmaskCase {
  unsigned umask;
  unsigned mode;
  unsigned expected;
};

// Also pins that the data goes straight to the final name: written_path() is that name from the
// start, and after finish() the directory holds nothing else.
TEST(InPlace, CreatesTheFileWithTheModeLessTheUmask) {
  for (const auto& c : {UmaskCase{0, 0600, 0600}, UmaskCase{077, 0600, 0600}, UmaskCase{022, 0666, 0644},
                        UmaskCase{077, 0666, 0600}}) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    TempDir dir;
    const auto file = dir / "recording.mcap";
    // The umask belongs to the whole process, so it is put back right after create() and before
    // any assertion can leave the test; otherwise a failure here would change the modes of files
    // made by later tests.
    const mode_t saved = ::umask(c.umask);
    auto w = Writer::create(file, in_place(c.mode));
    ::umask(saved);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->written_path(), file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also carries the file type; the mask leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, c.expected);

    Journal j(*w);
    const auto ch = j.channel(j.schema("/tf", "jsonschema", "{}"), "/tf");
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(j.message(ch, i, i, payload(i, 100)));
    auto stats = w->finish();
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    EXPECT_EQ(testing::files_in(dir.path()), std::vector{file});
    testing::expect_file_holds(file, j, *stats);
  }
}

// Creation must fail on any existing name, whether a file, a link to a file or a dangling link,
// and must neither write through a link nor replace it.
TEST(InPlace, RefusesAnExistingFileOrLinkAndLeavesItAlone) {
  TempDir dir;
  const auto existing = dir / "existing.mcap";
  testing::write_file(existing, bytes_of("an earlier capture"));
  const auto elsewhere = dir / "elsewhere";
  const auto link = dir / "link.mcap";
  std::filesystem::create_symlink(elsewhere, link);  // dangling: following it would create `elsewhere`
  const auto linked_file = dir / "linked-file.mcap";
  std::filesystem::create_symlink(existing, linked_file);

  for (const auto& path : {existing, link, linked_file}) {
    SCOPED_TRACE(path.string());
    auto w = Writer::create(path, in_place());
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().code, ErrorCode::CreateFailed);
    EXPECT_EQ(w.error().message(), "failed to create file: " + path.string() + ": File exists");
  }
  EXPECT_EQ(testing::read_file(existing), testing::Bytes(bytes_of("an earlier capture").begin(), bytes_of("an earlier capture").end()));
  // This would exist if create() had followed the dangling link.
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The syncs in order: the directory once the file exists, data syncs on the way, then at finish
// the file before its directory.
TEST(InPlace, FinishSyncsTheFileBeforeItsDirectory) {
  // Data syncs run beside the caller, so the hook and the test share `calls` under a lock. Both
  // are declared before the writer and so outlive it, which the hook's reference captures need.
  std::mutex mutex;
  std::vector<SyncKind> calls;
  auto hooks = std::make_shared<FileHooks>();
  hooks->sync = [&](SyncKind kind) {
    std::lock_guard lock(mutex);
    calls.push_back(kind);
    return 0;
  };
  TempDir dir;
  auto w = Writer::create(dir / "recording.mcap", synced(hooks));
  ASSERT_TRUE(w.has_value());
  {
    std::lock_guard lock(mutex);
    // Checked before the first message: the new directory entry is synced by create() itself and
    // does not wait for data.
    EXPECT_EQ(calls, std::vector{SyncKind::Directory});
  }
  Journal j(*w);
  const auto ch = j.channel(0, "/tf");
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(j.message(ch, i, i, payload(i, 100)));
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  std::lock_guard lock(mutex);
  // The shortest valid run is Directory, Data, File, Directory. Stopping here when there are fewer
  // keeps calls[1] and calls[size - 2] below within bounds and distinct.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), SyncKind::Directory);
  EXPECT_EQ(calls[1], SyncKind::Data);
  EXPECT_EQ(calls[calls.size() - 2], SyncKind::File);
  EXPECT_EQ(calls.back(), SyncKind::Directory);
  // Covers what lies between the first call and the last two. With four calls that is index 1
  // alone; adding 2 to i, not subtracting it from the unsigned size, cannot wrap.
  for (std::size_t i = 1; i + 2 < calls.size(); ++i) EXPECT_EQ(calls[i], SyncKind::Data) << i;
  testing::expect_file_holds(dir / "recording.mcap", j, *stats);
}

// A data sync that hangs does not hold up the writer's caller; only finish() waits for it.
TEST(InPlace, ASlowSyncDoesNotSlowWriting) {
  std::promise<void> release;
  // Shared, because the hook waits on it once per data sync; after set_value() the later waits
  // return at once.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> data_syncs = 0;
  std::atomic<bool> in_sync = false;
  auto hooks = std::make_shared<FileHooks>();
  hooks->sync = [&](SyncKind kind) {
    if (kind != SyncKind::Data) return 0;
    in_sync = true;
    ++data_syncs;
    // The limit turns a writer that blocks on the sync into a failed check instead of a test that
    // hangs: after 30 s in_sync goes false, and the check after the writes sees it.
    released.wait_for(30s);
    in_sync = false;
    return 0;
  };
  TempDir dir;
  auto w = Writer::create(dir / "recording.mcap", synced(hooks));
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  const auto ch = j.channel(0, "/tf");
  // The payload alone is larger than the 4096-byte chunk size, so this single call closes a chunk
  // and asks for a sync.
  ASSERT_TRUE(j.message(ch, 0, 0, payload(0, 5000)));  // one chunk out: the first sync starts and hangs
  while (!in_sync) std::this_thread::yield();
  for (int i = 1; i < 3000; ++i) ASSERT_TRUE(j.message(ch, i, i, payload(i, 100)));
  EXPECT_TRUE(in_sync) << "the writes waited for the sync";
  // Many chunks were written meanwhile, yet no second sync was started beside the hanging one.
  EXPECT_EQ(data_syncs, 1);

  // finish() has to run on another thread, since this one must first see it blocked and then
  // release the sync it waits for.
  auto finishing = std::async(std::launch::async, [&] { return w->finish(); });
  EXPECT_EQ(finishing.wait_for(100ms), std::future_status::timeout) << "finish() did not wait for the sync";
  release.set_value();
  auto stats = finishing.get();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(data_syncs, 2);  // the requests made during the first sync became one more
  testing::expect_file_holds(dir / "recording.mcap", j, *stats);
}

// The failure happens away from the caller, so the writes go on succeeding and the error is kept
// until finish() reports it.
TEST(InPlace, AFailedBackgroundSyncFailsFinish) {
  auto hooks = std::make_shared<FileHooks>();
  hooks->sync = [](SyncKind kind) { return kind == SyncKind::Data ? EIO : 0; };
  TempDir dir;
  auto w = Writer::create(dir / "recording.mcap", synced(hooks));
  ASSERT_TRUE(w.has_value());
  const auto ch = w->add_channel(0, "/tf", "json");
  ASSERT_TRUE(ch.has_value());
  // About 13 kB of records, enough to close several chunks and so to set off the failing sync
  // before finish().
  for (std::uint32_t i = 0; i < 100; ++i) {
    const auto data = payload(i, 100);
    ASSERT_TRUE(w->write_message({.channel_id = *ch, .sequence = i, .log_time = i, .publish_time = i, .data = bytes_of(data)}));
  }
  auto stats = w->finish();
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().code, ErrorCode::SyncFailed);
  EXPECT_EQ(stats.error().message(), "failed to sync file: " + (dir / "recording.mcap").string() + ": Input/output error");
}

// Large chunks, so that only their age closes them.
Options aged(std::chrono::nanoseconds age) {
  auto options = in_place();
  // A megabyte is far more than these tests write into one chunk, so size never closes it.
  options.chunk_size = 1 << 20;
  options.max_chunk_age = age;
  return options;
}

// Times are passed to flush_due() by hand, so an age of one hour is tested without waiting for it.
TEST(ChunkAge, AnOldChunkIsWrittenWithoutANewMessage) {
  TempDir dir;
  const auto file = dir / "recording.mcap";
  auto w = Writer::create(file, aged(1h));
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  const auto ch = j.channel(0, "/tf");
  ASSERT_TRUE(w->flush_due(std::chrono::steady_clock::now() + 2h));  // nothing open: nothing to do
  // Taken before the first message, so the chunk cannot be older than this. At `opened` + 59 min
  // it is therefore under an hour old, however slowly the test runs.
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.message(ch, i, i, payload(i, 100)));
  const auto size = std::filesystem::file_size(file);

  ASSERT_TRUE(w->flush_due(opened + 59min));
  EXPECT_EQ(std::filesystem::file_size(file), size);
  // The clock is read after the chunk was opened, so now + 1h is at or past its due time. Together
  // with the check before, this brackets the limit from both sides.
  ASSERT_TRUE(w->flush_due(std::chrono::steady_clock::now() + 1h));
  EXPECT_GT(std::filesystem::file_size(file), size);
  // The file has no end yet, so it is read with read_partial() and not with read_back().
  EXPECT_EQ(testing::read_partial(file).at("messages").size(), 3u);

  ASSERT_TRUE(j.message(ch, 3, 3, payload(3, 100)));  // a new chunk, not yet due
  ASSERT_TRUE(w->flush_due());
  EXPECT_EQ(testing::read_partial(file).at("messages").size(), 3u);
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value());
  // One chunk of three messages written by age, and one of a single message written by finish().
  EXPECT_EQ(stats->chunk_count, 2u);
  testing::expect_file_holds(file, j, *stats);
}

TEST(ChunkAge, AMessageAfterTheAgeClosesItsChunk) {
  TempDir dir;
  const auto file = dir / "recording.mcap";
  auto w = Writer::create(file, aged(20ms));
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  ASSERT_TRUE(j.message(j.channel(0, "/tf"), 0, 0, payload(0, 100)));
  // Longer than the 20 ms age, so the chunk is overdue when the next message arrives.
  std::this_thread::sleep_for(30ms);
  // The literal 1 relies on the writer giving its first channel that id.
  ASSERT_TRUE(j.message(1, 1, 1, payload(1, 100)));
  // Two and not one: the late message still joins the old chunk, and the same call then writes
  // that chunk out.
  EXPECT_EQ(testing::read_partial(file).at("messages").size(), 2u);
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value());
  testing::expect_file_holds(file, j, *stats);
}

// Nanoseconds of the monotonic clock: 2 s and 5 ns give 2000000005. On Linux steady_clock reads
// the same clock, which lets the kill test compare these log times with the times given to
// flush_due().
std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A child writes in place at a steady rate (log time: the monotonic clock) and calls flush_due every
// 100 ms; it is killed at a random moment. What it left is read up to its last whole chunk, holds
// every message older than the chunk age at its last flush_due, and recovers to a file whose
// statistics are exactly those messages.
TEST(InPlace, KilledWriterLosesAtMostTheChunkAgeAndRecovers) {
  constexpr auto kAge = 300ms;
  for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const auto file = dir / "recording.mcap";
    // Shared with the child: the time given to its last completed flush_due, then the log time of
    // each message it offered to the writer.
    constexpr std::size_t kSlots = 1 << 16;
    // A shared mapping outlives the child's SIGKILL, so the parent can read what was stored up to
    // that moment. Anonymous memory starts as zeros, and a zero slot therefore means "not used".
    void* shared = ::mmap(nullptr, kSlots * 8, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* slots = static_cast<std::atomic<std::uint64_t>*>(shared);
    auto* last_flush = &slots[0];
    // One slot is taken by last_flush, which leaves kSlots - 1 here; hence the `i + 1 < kSlots`
    // bounds in both loops.
    auto* offered = &slots[1];

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() on every path: a normal return would run the rest of the
    // test twice and let its TempDir delete the file that the parent reads. Each exit code names
    // the step that failed.
    if (child == 0) {
      auto options = aged(kAge);
      options.sync_interval = 1s;
      auto w = Writer::create(file, options);
      if (!w) ::_exit(2);
      auto c1 = w->add_channel(0, "/tf", "json");
      auto c2 = w->add_channel(0, "/log", "json");
      if (!c1 || !c2) ::_exit(3);
      auto next_flush = std::chrono::steady_clock::now() + 100ms;
      for (std::uint32_t i = 0; i + 1 < kSlots; ++i) {
        const auto data = payload(i, 200);
        const std::uint64_t t = monotonic_ns();
        // Before the write: the chunk that this message closes reaches the file before the call returns, and
        // the kill may fall in between.
        offered[i].store(t);
        if (!w->write_message({.channel_id = i % 3 ? *c1 : *c2, .sequence = i, .log_time = t, .publish_time = t,
                               .data = bytes_of(data)})) {
          ::_exit(4);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_flush) {
          if (!w->flush_due(now)) ::_exit(5);
          // Stored after flush_due() returns. A kill in between leaves the earlier time, which
          // asks less of the file and never too much.
          last_flush->store(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
          next_flush = now + 100ms;
        }
        // At one message per millisecond or slower, the longest run of about two seconds uses some
        // 2000 of the 65535 slots.
        std::this_thread::sleep_for(1ms);
      }
      ::_exit(6);
    }

    std::mt19937_64 rng(seed);
    // Between 500 and 1999 ms, leaving time for several flushes and for chunks to pass the 300 ms
    // age.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::uint64_t flushed_at = last_flush->load();
    std::vector<std::uint64_t> offered_times;
    for (std::size_t i = 0; i + 1 < kSlots && offered[i].load() != 0; ++i) offered_times.push_back(offered[i].load());
    ::munmap(shared, kSlots * 8);
    // An exit by itself would mean a failed call or used-up slots, and the checks below would then
    // say nothing about a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    const auto streamed = testing::read_partial(file);
    EXPECT_TRUE(streamed.at("error").is_null()) << streamed.at("error");
    const auto& messages = streamed.at("messages");
    // With no completed flush the age check below would hold for any file.
    ASSERT_GT(flushed_at, 0u);
    std::uint64_t last_time = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Sequences count from 0 without gaps, so the file holds an unbroken beginning of what was
      // offered and everything missing lies at its end.
      ASSERT_EQ(messages[i].at("sequence"), i);
      last_time = std::stoull(messages[i].at("logTime").get<std::string>());
    }
    // Every message older than the age at the last flush_due is in the file.
    const std::uint64_t age = std::chrono::nanoseconds(kAge).count();
    // Holds because each time is stored before its write.
    ASSERT_GE(offered_times.size(), messages.size());
    for (std::size_t i = messages.size(); i < offered_times.size(); ++i) {
      // With a flush at 1000 ms and an age of 300 ms, a message of 700 ms must be in the file (700
      // + 300 is not above 1000), while one of 701 ms may be missing.
      ASSERT_GT(offered_times[i] + age, flushed_at) << "message " << i << " of " << offered_times.size() << " is missing";
    }

    auto report = recover(file);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_FALSE(report->already_finished);
    const auto recovered = testing::read_back(file);
    EXPECT_EQ(recovered.at("problems"), nlohmann::json::array());
    EXPECT_EQ(recovered.at("indexed").at("statistics").at("messageCount"), std::to_string(messages.size()));
    // Recovery must neither drop nor add a message compared with what the partial read found
    // before it.
    EXPECT_EQ(recovered.at("stream").at("messages"), messages);
    EXPECT_EQ(report->last_log_time, last_time);

    const auto bytes = testing::read_file(file);
    auto again = recover(file);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->already_finished);
    // A second recovery finds the file finished and leaves every byte as it was.
    EXPECT_EQ(testing::read_file(file), bytes);
  }
}

}  // namespace
}  // namespace zarn::recording::mcap
