#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/gzip.hpp"
#include "telemetry/zlib_reader.hpp"

namespace zarn::sdk::telemetry {
namespace gzip_test {  // its own names in the unity unit it shares
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// What a deflate state set up for this one stream writes.
std::vector<std::uint8_t> fresh_gzip(const std::vector<std::uint8_t>& in, int level) {
  const DeflateShape shape = deflate_shape_for(in.size());
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, shape.window_bits + 16, shape.mem_level, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string text(std::size_t n, char seed) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(seed + (i * 7 + i / 13) % 23);
  return s;
}

// The state kept from stream to stream leaves nothing of one stream in the next: each comes out as from a fresh
// state, whatever came before at whatever level, and on several threads at once.
TEST(Gzip, EachStreamIsTheBytesOfAFreshState) {
  struct Case {
    std::string in;
    int level;
  };
  const std::vector<Case> cases = {
      {text(5000, 'a'), 6}, {text(5000, 'a'), 6}, {text(300, 'k'), 1}, {"", 6}, {text(200000, 'b'), 9},
      {text(5000, 'a'), 6}, {"x", 1},
  };
  for (const auto& c : cases) {
    const auto in = bytes_of(c.in);
    auto got = gzip_bytes(in, c.level);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, fresh_gzip(in, c.level)) << c.in.size() << " bytes at level " << c.level;
    EXPECT_EQ(test::gunzip_with_zlib(*got), in) << c.in.size() << " bytes at level " << c.level;
  }

  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const auto in = bytes_of(text(3000 + 500 * static_cast<std::size_t>(t), static_cast<char>('c' + t)));
      const int level = t % 2 ? 1 : 6;
      const auto want = fresh_gzip(in, level);
      for (int i = 0; i < 50; ++i) {
        auto got = gzip_bytes(in, level);
        if (!got || *got != want) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A stream's state is sized to its input: the whole input and zlib's look-ahead within the window, the full window
// (and zlib's default memory level) from about 32 KiB on.
TEST(Gzip, TheWindowHoldsTheWholeInput) {
  struct Case {
    std::size_t size;
    DeflateShape shape;
  };
  const std::vector<Case> cases = {
      {0, {9, 2}},      {250, {9, 2}},    {251, {10, 3}},   {600, {10, 3}},
      {5000, {13, 6}},  {32506, {15, 8}}, {200000, {15, 8}},
  };
  for (const auto& c : cases) {
    const auto shape = deflate_shape_for(c.size);
    EXPECT_EQ(shape.window_bits, c.shape.window_bits) << c.size;
    EXPECT_EQ(shape.mem_level, c.shape.mem_level) << c.size;
  }
}

}  // namespace
}  // namespace gzip_test
}  // namespace zarn::sdk::telemetry
