// A full file system: in a small tmpfs of a namespace the test makes itself, and by injected failures
// of the reserve and of the write, which reach the same paths on any machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "journal.hpp"
#include "outside_reader.hpp"
#include "small_tmpfs.hpp"
#include "zarn/recording/mcap/recover.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::recording::mcap {
namespace {

using nlohmann::json;
using testing::payload;
using testing::TempDir;

// What a writer did until the file system was full; checked against the file by the parent.
struct Tally {
  ChannelCounts accepted;
  ChannelCounts lost;
  std::uint64_t refused = 0;
  bool finished = false;
};

json tally_json(const Tally& t) {
  auto counts = [](const ChannelCounts& c) {
    json out = json::object();
    for (const auto& [id, n] : c) out[std::to_string(id)] = std::to_string(n);
    return out;
  };
  return {{"accepted", counts(t.accepted)}, {"lost", counts(t.lost)}, {"refused", t.refused}, {"finished", t.finished}};
}

// Writes on two channels until the writer refuses with NoSpace, then a few more, counting as it goes.
Tally write_until_full(Writer& w, std::size_t message_size) {
  Tally t;
  const auto c1 = w.add_channel(0, "/tf", "json");
  const auto c2 = w.add_channel(0, "/log", "json");
  if (!c1 || !c2) return t;
  auto note_lost = [&](const Error& e) {
    for (const auto& [id, n] : e.lost) t.lost[id] += n;
  };
  std::uint32_t sequence = 0;
  int refusals = 0;
  for (std::uint64_t i = 0; refusals < 5 && i < 10'000'000; ++i) {
    const std::uint16_t channel = i % 3 ? *c1 : *c2;
    const auto data = payload(i, message_size);
    auto ok = w.write_message({.channel_id = channel, .sequence = sequence, .log_time = i, .publish_time = i,
                               .data = bytes_of(data)});
    if (ok) {
      ++t.accepted[channel];
      ++sequence;
      continue;
    }
    note_lost(ok.error());
    if (ok.error().code != ErrorCode::NoSpace) return t;
    ++t.refused;
    ++refusals;
  }
  auto stats = w.finish();
  if (!stats) note_lost(stats.error());
  t.finished = stats.has_value();
  return t;
}

// The file holds exactly what was accepted and not lost, channel by channel.
void expect_tally_in_file(const std::filesystem::path& file, const json& tally) {
  const auto r = testing::read_back(file);
  EXPECT_EQ(r.at("problems"), json::array());
  std::uint64_t held = 0;
  json expected = json::object();
  for (const auto& [id, n] : tally.at("accepted").items()) {
    const std::uint64_t lost = tally.at("lost").contains(id) ? std::stoull(tally.at("lost").at(id).get<std::string>()) : 0;
    const std::uint64_t kept = std::stoull(n.get<std::string>()) - lost;
    if (kept != 0) expected[id] = std::to_string(kept);
    held += kept;
  }
  EXPECT_EQ(r.at("indexed").at("statistics").at("channelMessageCounts"), expected) << tally.dump();
  EXPECT_EQ(r.at("stream").at("messages").size(), held);
  EXPECT_GT(held, 0u);
}

// With a reserve: the call that finds the disk full is refused, nothing already accepted is lost,
// finish() writes into the reserve and gives back the rest, so a small file still fits afterwards.
TEST(FullDisk, TheFileFinishesIntoItsReserve) {
  TempDir out;
  const auto result = testing::in_small_tmpfs(4 << 20, [&](const std::filesystem::path& dir) {
    auto w = Writer::create(dir / "recording.mcap", {.compression = Compression::None, .chunk_size = 64 * 1024,
                                                     .placement = InPlace{}});
    if (!w) return json{{"error", w.error().message()}};
    const Tally t = write_until_full(*w, 1000);
    std::error_code ec;
    std::filesystem::copy_file(dir / "recording.mcap", out / "recording.mcap", ec);
    testing::write_file(dir / "manifest.json", bytes_of(std::string(8192, 'm')));
    return json{{"tally", tally_json(t)},
                {"manifest", std::filesystem::file_size(dir / "manifest.json", ec) == 8192}};
  });
  if (result.is_null()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_FALSE(result.contains("error")) << result.dump();
  const json& tally = result.at("tally");
  EXPECT_TRUE(tally.at("finished").get<bool>());
  EXPECT_EQ(tally.at("lost"), json::object());
  EXPECT_GE(tally.at("refused").get<int>(), 1);
  EXPECT_TRUE(result.at("manifest").get<bool>()) << "the reserve was not given back";
  expect_tally_in_file(out / "recording.mcap", tally);
}

// Without a reserve (a file system that cannot make one): a chunk that does not fit is lost and
// counted; finish() may fail, and the file recovers once there is room.
TEST(FullDisk, WithoutAReserveTheLostAreCountedAndTheFileRecovers) {
  TempDir out;
  const auto result = testing::in_small_tmpfs(4 << 20, [&](const std::filesystem::path& dir) {
    testing::write_file(dir / "ballast", bytes_of(std::string(256 * 1024, 'b')));
    auto hooks = std::make_shared<FileHooks>();
    hooks->reserve = [](std::uint64_t, std::uint64_t) { return EOPNOTSUPP; };
    auto w = Writer::create(dir / "recording.mcap", {.compression = Compression::None, .chunk_size = 64 * 1024,
                                                     .placement = InPlace{}, .hooks = hooks});
    if (!w) return json{{"error", w.error().message()}};
    const Tally t = write_until_full(*w, 1000);
    std::filesystem::remove(dir / "ballast");
    auto report = recover(dir / "recording.mcap");
    std::error_code ec;
    std::filesystem::copy_file(dir / "recording.mcap", out / "recording.mcap", ec);
    return json{{"tally", tally_json(t)},
                {"recovered", report ? "" : report.error().message()},
                {"already_finished", report && report->already_finished}};
  });
  if (result.is_null()) GTEST_SKIP() << "user namespaces are refused here";
  ASSERT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result.at("recovered"), "");
  const json& tally = result.at("tally");
  EXPECT_NE(tally.at("lost"), json::object()) << "no chunk was lost: the disk never filled";
  EXPECT_EQ(result.at("already_finished").get<bool>(), tally.at("finished").get<bool>());
  expect_tally_in_file(out / "recording.mcap", tally);
}

// The same two roads with injected failures. The reserve refused: the message is refused and the
// open chunk survives. A chunk write refused: its earlier messages are counted as lost.
TEST(FullDisk, InjectedFailuresOfTheReserveAndTheWrite) {
  struct Case {
    std::string name;
    bool fail_reserve;
    int write_errno;
    ErrorCode code;
    bool later_writes_refused;
  };
  for (const auto& c : {Case{"reserve", true, 0, ErrorCode::NoSpace, true},
                        Case{"write ENOSPC", false, ENOSPC, ErrorCode::NoSpace, true},
                        Case{"write EDQUOT", false, EDQUOT, ErrorCode::NoSpace, true},
                        Case{"write EIO", false, EIO, ErrorCode::WriteFailed, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    bool failing = false;
    auto hooks = std::make_shared<FileHooks>();
    hooks->reserve = [&](std::uint64_t, std::uint64_t) { return c.fail_reserve && failing ? ENOSPC : 0; };
    // Chunks are the writes of more than 1000 bytes; schema and channel records are smaller.
    hooks->write = [&](std::uint64_t, std::uint64_t length) {
      return c.write_errno != 0 && failing && length > 1000 ? c.write_errno : 0;
    };
    const auto file = dir / "recording.mcap";
    auto w = Writer::create(file, {.compression = Compression::None, .chunk_size = 4000, .placement = InPlace{},
                                   .hooks = hooks});
    ASSERT_TRUE(w.has_value());
    Tally t;
    const auto ch = w->add_channel(0, "/tf", "json");
    const auto other = w->add_channel(0, "/log", "json");
    ASSERT_TRUE(ch && other);
    std::optional<Error> first_error;
    for (std::uint32_t i = 0; i < 200; ++i) {
      if (i == 100) failing = true;
      const std::uint16_t channel = i % 4 ? *ch : *other;
      const auto data = payload(i, 1000);
      auto ok = w->write_message({.channel_id = channel, .sequence = i, .log_time = i, .publish_time = i, .data = bytes_of(data)});
      if (ok) {
        ++t.accepted[channel];
        continue;
      }
      for (const auto& [id, n] : ok.error().lost) t.lost[id] += n;
      if (!first_error) first_error = ok.error();
      if (c.later_writes_refused) {
        EXPECT_EQ(ok.error().code, ErrorCode::NoSpace);
      }
      if (c.write_errno == EIO) failing = false;  // a passing fault: the writer goes on
    }
    ASSERT_TRUE(first_error.has_value());
    EXPECT_EQ(first_error->code, c.code) << first_error->message();
    if (c.fail_reserve) {
      EXPECT_TRUE(first_error->lost.empty());
      EXPECT_EQ(first_error->message(), "no space left for the file: " + file.string() + ": No space left on device");
    } else {
      EXPECT_FALSE(first_error->lost.empty());
    }
    if (c.later_writes_refused) {
      EXPECT_EQ(w->write_metadata("late", {}).error().code, ErrorCode::NoSpace);
      EXPECT_EQ(w->add_channel(0, "/late", "json").error().code, ErrorCode::NoSpace);
    }
    failing = false;
    auto stats = w->finish();
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    ChannelCounts held;
    for (const auto& [id, n] : t.accepted) {
      const auto lost = t.lost.contains(id) ? t.lost.at(id) : 0;
      if (n - lost != 0) held[id] = n - lost;
    }
    EXPECT_EQ(stats->channel_message_counts, held);
    expect_tally_in_file(file, tally_json(t));
  }
}

}  // namespace
}  // namespace zarn::recording::mcap
