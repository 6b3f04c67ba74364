#include "crc32.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace zarn::recording::mcap {
namespace {

std::span<const std::uint8_t> ascii(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Crc32, WorkedValues) {
  EXPECT_EQ(crc32(ascii("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);

  // The smallest valid file's two CRCs: its data section, and a footer with zero offsets.
  std::vector<std::uint8_t> data_section = {0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a, 0x01, 0x08};
  data_section.resize(25, 0);  // the rest of the length, then two empty strings
  EXPECT_EQ(crc32(data_section), 0xEBFAC373u);
  std::vector<std::uint8_t> footer(25, 0);
  footer[0] = 0x02;
  footer[1] = 0x14;
  EXPECT_EQ(crc32(footer), 0x6FC4C9B0u);
}

// The folding path takes whole 16-byte blocks from 64 bytes on; every length and alignment around
// those edges, and a long buffer fed in uneven pieces, must agree with the table form.
TEST(Crc32, FastPathAgreesWithTheTableForEveryLengthAndAlignment) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> buf(1 << 20);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());

  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n <= 300; ++n) {
      std::span<const std::uint8_t> piece(buf.data() + offset, n);
      ASSERT_EQ(crc32_update(kCrc32Init, piece), crc32_update_portable(kCrc32Init, piece)) << offset << "+" << n;
    }
  }

  const std::uint32_t whole = crc32(buf);
  EXPECT_EQ(whole, crc32_final(crc32_update_portable(kCrc32Init, buf)));
  std::uint32_t state = kCrc32Init;
  for (std::size_t at = 0; at < buf.size();) {
    const std::size_t n = std::min<std::size_t>(rng() % 5000, buf.size() - at);
    state = crc32_update(state, std::span(buf).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(crc32_final(state), whole);
}

// Joined CRCs equal the CRC of the whole, at every split (empty pieces included).
TEST(Crc32, CombiningPiecesGivesTheWhole) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> buf(300'000);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(buf);
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{4096},
                                  std::size_t{299'999}, all.size()}) {
    const auto a = all.first(split), b = all.subspan(split);
    EXPECT_EQ(crc32_combine(crc32(a), crc32(b), b.size()), crc32(all)) << split;
  }
  // A long run of zeros: the CRC of n zero bytes, joined, is the CRC over them.
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  std::uint32_t joined = crc32(ascii("abc"));
  for (int i = 0; i < 4; ++i) joined = crc32_combine(joined, crc32(zeros), zeros.size());
  std::uint32_t state = crc32_update(kCrc32Init, ascii("abc"));
  for (int i = 0; i < 4; ++i) state = crc32_update(state, zeros);
  EXPECT_EQ(joined, crc32_final(state));
}

}  // namespace
}  // namespace zarn::recording::mcap
