#include "lz4_workers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chunk_compressor.hpp"
#include "crc32.hpp"

namespace zarn::recording::mcap {
namespace {

// Text that repeats at every distance up to past 64 KiB (so that runs refer back across their starts),
// with stretches of noise that do not compress (stored blocks).
std::vector<std::uint8_t> sample(std::size_t size) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    if (rng() % 40 == 0) {
      for (int i = 0; i < 70'000; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    } else if (out.size() > 1000 && rng() % 2 == 0) {
      const std::size_t back = 1 + rng() % std::min<std::size_t>(out.size(), 80'000);
      const std::size_t n = 4 + rng() % 300;
      for (std::size_t i = 0; i < n; ++i) out.push_back(out[out.size() - back]);
    } else {
      const std::string word = "{\"position\":" + std::to_string(rng() % 1000) + ",";
      out.insert(out.end(), word.begin(), word.end());
    }
  }
  out.resize(size);
  return out;
}

struct Feed {
  const char* name;
  std::vector<std::size_t> pieces;  // sizes, cycled through
  bool in_place;                    // else each piece is copied into one buffer that is reused after a settle
};

// Every way the writer hands records over (pieces of one buffer, or copies into a reused one, of every
// size around the block size) gives one frame that an ordinary LZ4 reader turns back into the records.
TEST(Lz4Workers, FramesReadBackWhateverThePiecesAre) {
  const auto data = sample(3'000'000);
  const std::vector<Feed> feeds = {
      {"whole blocks in place", {60 * 1024}, true},
      {"mixed sizes in place", {1, 200'000, 17, 65'536, 65'537, 3000, 131'072}, true},
      {"copies into a reused buffer", {60 * 1024, 100, 150'000}, false},
  };
  Lz4Workers workers(3);
  for (const auto& feed : feeds) {
    for (int round = 0; round < 2; ++round) {  // a second frame starts with no history
      workers.begin();
      std::vector<std::uint8_t> reused;
      std::size_t at = 0;
      for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(feed.pieces[i % feed.pieces.size()], data.size() - at);
        std::span<const std::uint8_t> piece(data.data() + at, n);
        if (!feed.in_place) {
          // What the caller may do with the bytes once settled: overwrite all of them (here with other
          // records, which a stale reference would match).
          reused.assign(data.begin() + (at * 7) % 2'000'000, data.begin() + (at * 7) % 2'000'000 + 200'000);
          std::copy(piece.begin(), piece.end(), reused.begin());
          piece = std::span(reused).first(n);
        }
        workers.add(piece, feed.in_place);
        if (!feed.in_place) workers.settle();
        at += n;
      }
      const auto frame = workers.end();
      const auto back = decompress_chunk("lz4", frame.bytes, data.size());
      ASSERT_TRUE(back.has_value()) << feed.name;
      EXPECT_TRUE(std::ranges::equal(back->bytes(), data)) << feed.name;
      EXPECT_LT(frame.bytes.size(), data.size()) << feed.name;
      EXPECT_EQ(frame.records_crc, crc32(data)) << feed.name;
    }
  }
}

// Pieces in place, then one that is not, then pieces from elsewhere: the history carried over the switch.
TEST(Lz4Workers, AFrameMixingPlacesReadsBack) {
  const auto data = sample(1'000'000);
  Lz4Workers workers(2);
  workers.begin();
  std::span<const std::uint8_t> all(data);
  workers.add(all.subspan(0, 300'000), true);
  std::vector<std::uint8_t> copy(data.begin() + 300'000, data.begin() + 310'000);
  workers.add(copy, false);
  workers.settle();
  std::copy(data.begin(), data.begin() + 10'000, copy.begin());
  std::vector<std::uint8_t> elsewhere(data.begin() + 310'000, data.end());
  workers.add(std::span(elsewhere).subspan(0, 5000), true);
  workers.add(std::span(elsewhere).subspan(5000), true);
  const auto frame = workers.end();
  const auto back = decompress_chunk("lz4", frame.bytes, data.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::ranges::equal(back->bytes(), data));
  EXPECT_EQ(frame.records_crc, crc32(data));
}

}  // namespace
}  // namespace zarn::recording::mcap
