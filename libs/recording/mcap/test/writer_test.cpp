/*
 * Writes recordings through Writer, while a Journal notes what was accepted, and compares the
 * finished file with what the outside reader finds in it. Other tests stop short of a normal
 * finish: they release the writer, cut the file, kill the process or make a write fail, and then
 * check what can still be read. The Journal refers to its writer, which has to be alive for every
 * call that goes through it. Each test declares its TempDir before the writer, so the directory is
 * removed only after the writer is gone.
 */
#include "zarn/recording/mcap/writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "journal.hpp"
#include "outside_reader.hpp"

namespace zarn::recording::mcap {
namespace {

using testing::files_in;
using testing::Journal;
using testing::payload;
using testing::TempDir;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a recording looks like: several schemas and channels (one without a schema, one that never
// gets a message), metadata before, between and after the messages, messages of every size from
// empty to larger than a chunk, and log times that sometimes go backwards. About 2.5 MB in all.
void write_recording(Journal& j) {
  const auto tf = j.schema("/tf", "jsonschema", R"({"type":"object"})");
  // Registering the same schema again returns the id it already has.
  EXPECT_EQ(j.schema("/tf", "jsonschema", R"({"type":"object"})"), tf);
  const auto poses = j.schema("/ZG1-0001/emf_poses", "jsonschema", R"({"type":"object","properties":{}})");
  const auto bare = j.schema("bare", "", "");
  // The id 4 also shows that the repeated /tf above used up no id.
  EXPECT_EQ(j.schema("/tf_static", "jsonschema", R"({"type":"object"})"), 4);  // the name tells them apart

  const auto c_tf = j.channel(tf, "/tf");
  EXPECT_EQ(j.channel(tf, "/tf"), c_tf);
  const auto c_poses = j.channel(poses, "/ZG1-0001/emf_poses", {{"rate_hz", "100"}, {"device", "ZG1-0001"}});
  const auto c_log = j.channel(0, "/log");
  const auto c_bare = j.channel(bare, "/bare");
  j.channel(tf, "/silent");

  ASSERT_TRUE(j.metadata("recording_info", {{"start_time", "1700000000"},
                                            {"channel_count", "5"},
                                            {"compression", "Lz4"},
                                            {"devices", "ZG1-0001,ZH2-0002"}}));
  // The fixed seed gives the same sequence of random numbers in every run.
  std::mt19937_64 rng(46);
  // The poses channel is listed twice and so gets about two messages in five.
  const std::uint16_t channels[] = {c_tf, c_poses, c_poses, c_log, c_bare};
  std::uint64_t t = 1'700'000'000'000'000'000;
  for (std::uint64_t i = 0; i < 4000; ++i) {
    t += 1'000'000 + rng() % 500'000;
    // Time advances by 1 to 1.5 ms per message, so stepping back 3 ms puts about one message in
    // ten before the one written just ahead of it.
    const std::uint64_t log_time = rng() % 10 == 0 ? t - 3'000'000 : t;
    std::size_t size = 20 + rng() % 300;
    // Message 0 is the first of the empty ones, so the recording starts with a message without
    // data.
    if (i % 97 == 0) size = 0;
    // Three times the 2000-byte chunk size of the small layouts.
    if (i == 1000) size = 6000;
    if (i == 2000) size = 300'000;    // larger than what the writer hands to the compressor at once
    if (i == 3000) size = 1'200'000;  // larger than the writer's staging buffer
    ASSERT_TRUE(j.message(channels[rng() % 5], log_time, log_time - rng() % 1000, payload(i, size)));
    if (i == 700) {
      ASSERT_TRUE(j.metadata("calibration_step", {{"index", "3"}, {"pose_name", "fist"}}));
    }
  }
  ASSERT_TRUE(j.metadata("calibration_recording_final", {}));
}

struct Layout {
  Compression compression;
  std::uint64_t chunk_size;
};

std::string layout_name(const ::testing::TestParamInfo<Layout>& info);
// GoogleTest finds this by argument type and prints the layout's name instead of its raw bytes.
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout_name({layout, 0}); }

// The enum value is the index into kNames, so the names must stand in the order of Compression.
// Lz4 with 2000 gives "Lz4_chunk2000"; GoogleTest needs each name to be unique within the suite.
std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
  static constexpr std::string_view kNames[] = {"None", "Lz4", "Zstd"};
  return std::string(kNames[static_cast<int>(info.param.compression)]) + "_chunk" +
         std::to_string(info.param.chunk_size);
}

class WriterRoundTrip : public ::testing::TestWithParam<Layout> {};

TEST_P(WriterRoundTrip, OutsideReadersFindWhatWasWritten) {
  TempDir dir;
  auto w = Writer::create(dir / "recording.mcap", {.compression = GetParam().compression,
                                                   .chunk_size = GetParam().chunk_size});
  ASSERT_TRUE(w.has_value()) << w.error().message();
  Journal j(*w);
  write_recording(j);
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  testing::expect_file_holds(dir / "recording.mcap", j, *stats);
  // With chunk size 0 each message gets a chunk of its own, including the empty ones.
  if (GetParam().chunk_size == 0) {
    EXPECT_EQ(stats->chunk_count, j.messages.size());
  }
}

// 4 MiB is more than the whole recording, while 2000 bytes is less than some single messages, so
// the layouts cover both few large chunks and many small ones.
INSTANTIATE_TEST_SUITE_P(Layouts, WriterRoundTrip,
                         ::testing::Values(Layout{Compression::Lz4, 4 << 20}, Layout{Compression::Lz4, 2000},
                                           Layout{Compression::Zstd, 4 << 20}, Layout{Compression::Zstd, 2000},
                                           Layout{Compression::None, 4 << 20}, Layout{Compression::None, 2000},
                                           Layout{Compression::Lz4, 0}),
                         layout_name);

TEST(Writer, EmptyFileIsReadable) {
  TempDir dir;
  auto w = Writer::create(dir / "empty.mcap");
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  testing::expect_file_holds(dir / "empty.mcap", j, *stats);
  // With nothing written, every counter and time keeps its default value.
  EXPECT_EQ(*stats, Statistics{});
}

TEST(Writer, WritesUnderATemporaryNameAndReplacesTheTargetOnlyAtFinish) {
  TempDir dir;
  const auto target = dir / "recording.mcap";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the writer starts.
  std::ofstream(target) << "previous capture";

  auto w = Writer::create(target, {.compression = Compression::Lz4, .chunk_size = 100});
  ASSERT_TRUE(w.has_value());
  const auto temporary = w->written_path();
  // The temporary file is next to the target and so on the same file system, which a rename needs.
  EXPECT_EQ(temporary.parent_path(), dir.path());
  EXPECT_TRUE(temporary.filename().string().starts_with("recording.mcap."));
  EXPECT_TRUE(temporary.filename().string().ends_with(".part"));
  Journal j(*w);
  const auto c = j.channel(0, "/tf");
  // 50 messages of 80 bytes pass the chunk size of 100 many times, so chunks are closed long
  // before finish().
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(j.message(c, i, i, payload(i, 80)));
  EXPECT_EQ(read_text(target), "previous capture");
  EXPECT_GT(std::filesystem::file_size(temporary), 1000u);  // the closed chunks are already out

  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // The temporary name is gone as well; the target is the only file left.
  EXPECT_EQ(files_in(dir.path()), std::vector{target});
  testing::expect_file_holds(target, j, *stats);
}

TEST(Writer, AnUnfinishedWriterFinishesItsFileWhenReleased) {
  TempDir dir;
  // Declared outside the block so that its records outlive the writer. After the block its writer
  // reference dangles, and no call that goes through the writer may be made.
  std::optional<Journal> j;
  {
    auto w = Writer::create(dir / "recording.mcap");
    ASSERT_TRUE(w.has_value());
    // At the end of the block the new writer is destroyed first and finishes the file; the
    // moved-from one follows and must not touch it.
    Writer moved = std::move(*w);  // the moved-from writer leaves the file alone
    j.emplace(moved);
    const auto c = j->channel(j->schema("/tf", "jsonschema", "{}"), "/tf");
    ASSERT_TRUE(j->message(c, 5, 5, "{}"));
    ASSERT_TRUE(j->metadata("recording_info", {{"channel_count", "1"}}));
  }
  // The destructor has no way to return statistics, so they come from the journal. The journal
  // does not know the chunk count; one small message makes one chunk.
  Statistics expected = j->statistics();
  expected.chunk_count = 1;
  testing::expect_file_holds(dir / "recording.mcap", *j, expected);
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

TEST(Writer, RefusesBadInputWithoutHarmToTheFile) {
  TempDir dir;
  auto missing = Writer::create(dir / "no-such-dir" / "x.mcap");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::CreateFailed);
  // The message names the temporary file, whose middle part the test does not know, so only its
  // start and end are compared.
  EXPECT_TRUE(missing.error().message().starts_with("failed to create file: " + (dir / "no-such-dir").string()))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(".part: No such file or directory")) << missing.error().message();

  auto w = Writer::create(dir / "recording.mcap");
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  const auto c = j.channel(0, "/tf");
  ASSERT_TRUE(j.message(c, 10, 10, "first"));

  auto no_schema = w->add_channel(7, "/tf2", "json");
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_EQ(no_schema.error().message(), "unknown schema id: 7 for channel '/tf2'");
  // The ids tried are 0, the one after the only channel, and the largest a 16-bit id can hold.
  for (std::uint16_t bad : {0, 2, 65535}) {
    auto r = w->write_message({.channel_id = bad, .data = bytes_of("lost")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unknown channel id: " + std::to_string(bad));
  }
  // A message accepted after the refusals shows that they left the writer usable.
  ASSERT_TRUE(j.message(c, 20, 20, "second"));

  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value());
  testing::expect_file_holds(dir / "recording.mcap", j, *stats);

  // Both calls run while the list is built, before the loop looks at either result.
  for (auto r : {w->write_message({.channel_id = c, .data = {}}), w->write_metadata("late", {})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::Finished);
  }
  // These two return other result types than the calls above, so they cannot share the loop.
  EXPECT_EQ(w->finish().error().code, ErrorCode::Finished);
  EXPECT_EQ(w->add_channel(0, "/late", "json").error().code, ErrorCode::Finished);
}

// Cut the file anywhere: the streaming reader gets every message of each chunk that is whole.
TEST(Writer, FileCutOffAnywhereReadsUpToItsLastWholeChunk) {
  TempDir dir;
  const auto file = dir / "recording.mcap";
  auto w = Writer::create(file, {.compression = Compression::Lz4, .chunk_size = 1500});
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  const auto c1 = j.channel(j.schema("/tf", "jsonschema", "{}"), "/tf");
  const auto c2 = j.channel(0, "/log");
  for (std::uint64_t i = 0; i < 600; ++i) ASSERT_TRUE(j.message(i % 3 ? c1 : c2, i * 10, i * 10, payload(i, 60 + i % 90)));
  ASSERT_TRUE(w->finish().has_value());

  const auto full = testing::read_back(file);
  std::vector<std::pair<std::uint64_t, std::size_t>> chunk_ends;  // (end offset, messages up to it)
  std::size_t total = 0;
  for (const auto& c : full.at("indexed").at("chunks")) {
    total += c.at("messages").get<std::size_t>();
    chunk_ends.emplace_back(std::stoull(c.at("start").get<std::string>()) + std::stoull(c.at("length").get<std::string>()),
                            total);
  }
  // More than 20 chunks make the fixed index 5 below valid and give the random cuts many chunk
  // borders to fall between.
  ASSERT_GT(chunk_ends.size(), 20u);
  ASSERT_EQ(total, j.messages.size());

  const std::uint64_t size = std::filesystem::file_size(file);
  // The fixed cuts are an empty file, the 8-byte magic alone, a point soon after it, both sides of
  // the first chunk's end, one byte past the sixth chunk, the end of the last chunk, and the file
  // with and without its last byte.
  std::vector<std::uint64_t> cuts = {0, 8, 20, chunk_ends[0].first - 1, chunk_ends[0].first, chunk_ends[5].first + 1,
                                     chunk_ends.back().first, size - 1, size};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60; ++i) cuts.push_back(rng() % size);

  const auto streams = testing::read_prefixes(file, cuts);
  ASSERT_EQ(streams.size(), cuts.size());
  const auto all = full.at("stream").at("messages");
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE("cut at " + std::to_string(cuts[i]));
    std::size_t expected = 0;
    // The ends ascend, so the last one at or before the cut decides; a chunk that ends exactly at
    // the cut counts as whole.
    for (const auto& [end, count] : chunk_ends) {
      if (end <= cuts[i]) expected = count;
    }
    const auto& got = streams[i];
    // A file that stops early is no error to the streaming reader; it shows in "done", which is
    // true only for the full length.
    EXPECT_TRUE(got.at("error").is_null()) << got.at("error");
    ASSERT_EQ(got.at("messages").size(), expected);
    for (std::size_t k = 0; k < expected; ++k) ASSERT_EQ(got.at("messages")[k], all[k]) << k;
    // Message 0 goes to /log and message 1 to /tf, so the first chunk already needs both channels.
    if (cuts[i] >= chunk_ends[0].first) {
      EXPECT_EQ(got.at("channels").size(), 2u);
    }
    EXPECT_EQ(got.at("done").get<bool>(), cuts[i] == size);
  }
}

// The process dies while writing: what it left under the temporary name is read up to the last chunk.
TEST(Writer, KilledWriterLeavesAReadableTemporaryFile) {
  TempDir dir;
  const auto target = dir / "recording.mcap";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, which runs no destructors: the writer must not finish its
  // file, and the directory must stay for the parent. The exit codes 2 to 5 tell where it stopped.
  if (child == 0) {
    auto w = Writer::create(target, {.compression = Compression::Lz4, .chunk_size = 4096});
    if (!w) ::_exit(2);
    auto c = w->add_channel(0, "/tf", "json");
    if (!c) ::_exit(3);
    // The count is far more than the child can write before it is killed.
    for (std::uint32_t i = 0; i < 100'000'000; ++i) {
      const auto data = payload(i, 100);
      if (!w->write_message({.channel_id = *c, .sequence = i, .log_time = i, .publish_time = i, .data = bytes_of(data)})) {
        ::_exit(4);
      }
    }
    ::_exit(5);
  }

  // Polls until the temporary file has passed 256 KiB, for at most 30 seconds. If that never
  // happens, part stays empty and the test fails only after the child has been killed and reaped.
  std::filesystem::path part;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : files_in(dir.path())) {
      if (p.extension() == ".part" && std::filesystem::file_size(p) > 256 * 1024) part = p;
    }
    if (!part.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit code here means that the child stopped on its own, through an error or by running out
  // of messages.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
  ASSERT_FALSE(part.empty());
  EXPECT_FALSE(std::filesystem::exists(target));

  const auto got = testing::read_partial(part);
  EXPECT_TRUE(got.at("error").is_null()) << got.at("error");
  EXPECT_FALSE(got.at("done").get<bool>());
  const auto& messages = got.at("messages");
  // Even uncompressed, 1000 messages of 100 bytes with their headers take well under 256 KiB, so
  // the file must hold more than that.
  ASSERT_GT(messages.size(), 1000u);
  // The sequence is the loop counter of the child, so the payload can be built again from it; a
  // lost, repeated or reordered message breaks the match.
  for (std::uint32_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].at("sequence"), i);
    ASSERT_EQ(messages[i].at("data"), testing::hex(bytes_of(payload(i, 100))));
  }
}

// A write that fails half-way (here: the file-size limit) is cut back off the file; later writes go on
// and the finished file holds exactly what was accepted.
TEST(Writer, FailedWriteIsCutOffAndTheFileStaysWellFormed) {
  // Declared before the directory and the writer, so it is destroyed last and restores the limit
  // even when an assertion leaves the test early. SIGXFSZ would by default end the process;
  // ignored, it lets the write fail with an error instead.
  struct RestoreLimit {
    rlimit saved{};
    RestoreLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    ~RestoreLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, SIG_DFL);
    }
  } restore;

  TempDir dir;
  // With chunk size 0 and no compression each message reaches the file within its own call, so the
  // call that exceeds the limit is the one that fails.
  auto w = Writer::create(dir / "recording.mcap", {.compression = Compression::None, .chunk_size = 0});
  ASSERT_TRUE(w.has_value());
  Journal j(*w);
  const auto c = j.channel(j.schema("/tf", "jsonschema", "{}"), "/tf");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(j.message(c, i, i, payload(i, 150)));

  const auto temporary = w->written_path();
  rlimit limit = restore.saved;
  // The room left is 1000 bytes, and 20 messages of 150 bytes need at least 3000, so one of them
  // must fail. Only the soft limit is lowered, because a process without privileges could not
  // raise the hard one again.
  limit.rlim_cur = std::filesystem::file_size(temporary) + 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::uint64_t size_before = 0;
  // A default-constructed expected holds success, which lets the loop start; it ends at the first
  // refusal, with size_before taken just ahead of that message.
  std::expected<void, Error> written;
  for (int i = 20; i < 40 && written; ++i) {
    size_before = std::filesystem::file_size(temporary);
    written = j.message(c, 100 + i, 100 + i, payload(i, 150));
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::WriteFailed);
  EXPECT_EQ(written.error().message(), "failed to write file: " + temporary.string() + ": File too large");
  // The part of the refused message that did fit has been removed again.
  EXPECT_EQ(std::filesystem::file_size(temporary), size_before);
  // Its 2000 bytes of text do not fit into the room left either, and the journal does not keep it.
  EXPECT_FALSE(j.metadata("refused", {{"text", std::string(2000, 'x')}}));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &restore.saved), 0);

  // The numbering goes on at 40, so none of these payloads repeats the refused one. The journal's
  // sequence counts only accepted messages and has no gap.
  for (int i = 40; i < 60; ++i) ASSERT_TRUE(j.message(c, 100 + i, 100 + i, payload(i, 150)));
  ASSERT_TRUE(j.metadata("accepted", {{"text", std::string(2000, 'x')}}));
  auto stats = w->finish();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  testing::expect_file_holds(dir / "recording.mcap", j, *stats);
}

}  // namespace
}  // namespace zarn::recording::mcap
