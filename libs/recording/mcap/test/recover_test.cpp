// recover(): files cut off anywhere, damaged chunks, a crash during recovery, and files it must leave alone.
#include "zarn/recording/mcap/recover.hpp"

#include <gtest/gtest.h>

#include <string>

#include "journal.hpp"
#include "outside_reader.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::recording::mcap {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::Journal;
using testing::payload;
using testing::TempDir;

// The message count is a running total, so one entry is enough to tell how much a file cut after
// this chunk still holds.
struct Chunk {
  std::uint64_t end;       // offset just past the Chunk record
  std::size_t messages_before_end;  // messages in this chunk and those before it
};

// A small finished file: two channels, metadata before, between and after the chunks.
struct SmallFile {
  std::filesystem::path path;
  Bytes bytes;
  json full;  // the outside reader's report
  std::vector<Chunk> chunks;
};

// The log times run from 1000 to 1011 in writing order, so a test can work out the last one kept
// from the number of messages alone. The small chunk size spreads the twelve messages over several
// chunks.
SmallFile write_small(const TempDir& dir, Compression compression) {
  SmallFile f{dir / "full.mcap", {}, {}, {}};
  auto w = Writer::create(f.path, {.compression = compression, .chunk_size = 300, .placement = InPlace{}});
  EXPECT_TRUE(w.has_value());
  Journal j(*w);
  const auto c1 = j.channel(j.schema("/tf", "jsonschema", R"({"type":"object"})"), "/tf");
  // Schema id 0 means no schema, so the file holds two channels but a single schema.
  const auto c2 = j.channel(0, "/log");
  EXPECT_TRUE(j.metadata("recording_info", {{"channel_count", "2"}}));
  for (std::uint64_t i = 0; i < 12; ++i) {
    // Messages 0, 3, 6 and 9 go to /log and the others to /tf, so both channels are in use from
    // the second message on.
    EXPECT_TRUE(j.message(i % 3 ? c1 : c2, 1000 + i, 1000 + i, payload(i, 60)));
    if (i == 6) {
      EXPECT_TRUE(j.metadata("calibration_step", {{"index", "1"}}));
    }
  }
  EXPECT_TRUE(j.metadata("calibration_recording_final", {}));
  auto stats = w->finish();
  EXPECT_TRUE(stats.has_value());
  f.bytes = testing::read_file(f.path);
  f.full = testing::read_back(f.path);
  std::size_t total = 0;
  for (const auto& c : f.full.at("indexed").at("chunks")) {
    total += c.at("messages").get<std::size_t>();
    // The report gives offsets and lengths as decimal strings. A chunk that starts at 100 and is
    // 250 bytes long ends at 350.
    f.chunks.push_back({std::stoull(c.at("start").get<std::string>()) + std::stoull(c.at("length").get<std::string>()), total});
  }
  return f;
}

// The chunks are in file order, so the last one that fits gives the total. With ends at 400 and
// 800, a cut at 799 gives the first chunk's total and a cut at 800 the second's; a cut before the
// first end gives 0.
std::size_t messages_of_whole_chunks(const SmallFile& f, std::uint64_t cut) {
  std::size_t n = 0;
  for (const auto& c : f.chunks) {
    if (c.end <= cut) n = c.messages_before_end;
  }
  return n;
}

class CutEverywhere : public ::testing::TestWithParam<Compression> {};

// Cut at every byte: recovery keeps exactly the messages of the chunks that are whole before the cut,
// and both outside readers agree on the recovered file; recovering it again changes nothing.
TEST_P(CutEverywhere, RecoveryKeepsTheWholeChunksBeforeTheCut) {
  TempDir dir;
  const SmallFile f = write_small(dir, GetParam());
  ASSERT_GE(f.chunks.size(), 3u);
  const auto all = f.full.at("stream").at("messages");
  const auto all_metadata = f.full.at("stream").at("metadata");

  std::vector<std::filesystem::path> files;
  // Both ends are included: cut 0 is an empty file and the last cut is the whole one. Each cut
  // gets its own file, which stays in place for the reader run after the loop.
  for (std::uint64_t cut = 0; cut <= f.bytes.size(); ++cut) {
    const auto file = dir / ("cut-" + std::to_string(cut) + ".mcap");
    testing::write_file(file, std::span(f.bytes).first(cut));
    auto report = recover(file);
    ASSERT_TRUE(report.has_value()) << cut << ": " << report.error().message();
    const std::size_t expected = messages_of_whole_chunks(f, cut);
    // A file that lacks only its last byte already counts as unfinished.
    EXPECT_EQ(report->already_finished, cut == f.bytes.size()) << cut;
    if (!report->already_finished) {
      std::uint64_t kept = 0;
      for (const auto& [id, n] : report->messages_kept) kept += n;
      EXPECT_EQ(kept, expected) << cut;
      // With five messages kept the last log time is 1004; with none it is 0.
      EXPECT_EQ(report->last_log_time, expected == 0 ? 0 : 1000 + expected - 1) << cut;
      auto again = recover(file);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(again->already_finished) << cut;
    }
    files.push_back(file);
  }

  // One reader process handles all the files. They were added in order from cut 0, so the index of
  // a report is its cut.
  const auto reports = testing::read_many(files);
  ASSERT_EQ(reports.size(), files.size());
  for (std::uint64_t cut = 0; cut < reports.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const json& r = reports[cut];
    // The text after << is evaluated only when the assertion fails, so at("error") is not reached
    // on a report without that key.
    ASSERT_FALSE(r.contains("error")) << r.at("error");
    EXPECT_EQ(r.at("problems"), json::array());
    const std::size_t expected = messages_of_whole_chunks(f, cut);
    const auto& streamed = r.at("stream").at("messages");
    ASSERT_EQ(streamed.size(), expected);
    for (std::size_t k = 0; k < expected; ++k) ASSERT_EQ(streamed[k], all[k]) << k;
    EXPECT_EQ(r.at("indexed").at("messages").size(), expected);
    EXPECT_EQ(r.at("indexed").at("statistics").at("messageCount"), std::to_string(expected));
    const auto& metadata = r.at("stream").at("metadata");
    // How many metadata records survive depends on where the cut falls, so only their order and
    // content are checked. The size check also keeps the index below within all_metadata.
    ASSERT_LE(metadata.size(), all_metadata.size());
    for (std::size_t k = 0; k < metadata.size(); ++k) EXPECT_EQ(metadata[k], all_metadata[k]);
    // The first whole chunk is enough to bring back both channels and the one schema.
    if (cut >= f.chunks[0].end) {
      EXPECT_EQ(r.at("stream").at("channels").size(), 2u);
      EXPECT_EQ(r.at("indexed").at("schemas").size(), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, CutEverywhere,
                         ::testing::Values(Compression::Lz4, Compression::Zstd, Compression::None),
                         [](const auto& info) { return std::string(info.param == Compression::Lz4    ? "Lz4"
                                                                   : info.param == Compression::Zstd ? "Zstd"
                                                                                                     : "None"); });

// A crash while recovery writes leaves the kept part as it was: recovering that gives the same file,
// whatever part of the new end was written.
TEST(Recover, ACrashDuringRecoveryRecoversToTheSameFile) {
  TempDir dir;
  const SmallFile f = write_small(dir, Compression::Lz4);
  const std::uint64_t cut = f.chunks[1].end + 5;  // inside the second chunk's message indexes
  const auto file = dir / "cut.mcap";
  testing::write_file(file, std::span(f.bytes).first(cut));
  ASSERT_TRUE(recover(file).has_value());
  const Bytes recovered = testing::read_file(file);

  // Up to the end of the second chunk the recovered file equals the original, so a crash can only
  // differ from there on. Each round rebuilds the file as it would stand with that many bytes of
  // the recovered version on disk.
  for (std::uint64_t written = f.chunks[1].end; written < recovered.size(); ++written) {
    SCOPED_TRACE("crash with " + std::to_string(written) + " bytes in place");
    Bytes crashed(recovered.begin(), recovered.begin() + static_cast<std::ptrdiff_t>(written));
    // The original tail may still follow where the new one stopped.
    if (written < cut) {
      // With the chunk's end at 800 and the cut at 805, a crash at 802 leaves 802 recovered bytes
      // followed by the original bytes 802 to 804. From 805 on nothing of the old tail is left.
      crashed.insert(crashed.end(), f.bytes.begin() + static_cast<std::ptrdiff_t>(written),
                     f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    testing::write_file(file, crashed);
    auto report = recover(file);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(testing::read_file(file), recovered);
  }
}

// A chunk whose records fail their CRC (what a power cut can leave) ends the kept part.
TEST(Recover, AChunkWithABadCrcEndsTheKeptPart) {
  TempDir dir;
  // Without compression the message bytes stand in the file as they are, so the flipped bit
  // changes a payload and no compressed stream.
  const SmallFile f = write_small(dir, Compression::None);
  Bytes damaged = f.bytes;
  // The file has to be unfinished for recovery to do any work. The last chunk itself stays whole,
  // so a missing end cannot explain why later chunks are dropped.
  damaged.resize(f.chunks.back().end);         // cut in the last chunk's indexes
  // A chunk ends with the 60 data bytes of its last message, so 20 bytes back from the end is
  // inside them. The record lengths stay intact and only the CRC shows the damage.
  damaged[f.chunks[1].end - 20] ^= 0x01;        // a message byte of the second chunk
  const auto file = dir / "damaged.mcap";
  testing::write_file(file, damaged);

  auto report = recover(file);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->chunks_kept, 1u);
  std::uint64_t kept = 0;
  for (const auto& [id, n] : report->messages_kept) kept += n;
  EXPECT_EQ(kept, f.chunks[0].messages_before_end);
  // What is cut starts at the damaged chunk and takes the whole chunks after it along. Whatever
  // lies between the first chunk's end and this offset, such as its message indexes, is kept.
  const auto second_chunk_start = std::stoull(f.full.at("indexed").at("chunks")[1].at("start").get<std::string>());
  EXPECT_EQ(report->bytes_cut, damaged.size() - second_chunk_start);

  const auto r = testing::read_back(file);
  EXPECT_EQ(r.at("problems"), json::array());
  EXPECT_EQ(r.at("stream").at("messages").size(), f.chunks[0].messages_before_end);
}

TEST(Recover, LeavesFinishedAndForeignFilesAlone) {
  TempDir dir;
  const SmallFile f = write_small(dir, Compression::Zstd);
  auto report = recover(f.path);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->already_finished);
  EXPECT_EQ(testing::read_file(f.path), f.bytes);

  struct Case {
    std::string name;
    std::string content;
    ErrorCode code;
  };
  // The second case starts with the right magic, but the byte after it is not the opcode of a
  // Header record, so the magic alone is not enough. The length is passed because the content is
  // raw bytes.
  for (const auto& c : {Case{"notes.txt", "not a recording at all", ErrorCode::NotMcap},
                        Case{"other-record.mcap", std::string("\x89MCAP0\r\n\x03", 9), ErrorCode::NotMcap}}) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    testing::write_file(file, bytes_of(c.content));
    auto r = recover(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message(), "not an MCAP file: " + file.string());
    // A refused file must keep its bytes, not just produce an error.
    EXPECT_EQ(testing::read_file(file), Bytes(c.content.begin(), c.content.end()));
  }
  auto missing = recover(dir / "missing.mcap");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to read file: " + (dir / "missing.mcap").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zarn::recording::mcap
