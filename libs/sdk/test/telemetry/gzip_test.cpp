#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/gzip.hpp"

namespace zarn::sdk::telemetry {
namespace gzip_test {  // its own names in the unity unit it shares
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// What a deflate state set up for this one stream writes.
std::vector<std::uint8_t> fresh_gzip(const std::vector<std::uint8_t>& in, int level) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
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

}  // namespace
}  // namespace gzip_test
}  // namespace zarn::sdk::telemetry
