/*
 * Checks the postcard encoder and decoder against literal bytes, type by type, then the reader's
 * limits, the writer's two buffer kinds and the error texts. Most cases go through two helpers:
 * one encodes a value, compares the bytes and decodes them again, the other decodes bad input and
 * checks both the kind of error and its byte offset. The reader and the bounded writer are also
 * driven directly where a helper would hide the detail under test. No state passes from one test
 * to the next.
 */
#include "zarn/core/postcard.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zarn::core {
namespace postcard_test {  // its own names in the unity unit it shares
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = PostcardErrorKind;

// Starts from an empty vector because the serializer appends; the result is then the encoding of v
// and nothing else.
template <class T>
Bytes encode(const T& v) {
  Bytes out;
  serialize_postcard(v, out);
  return out;
}

// Decodes the literal bytes, not the encoder's output, so an error made the same way in both
// directions cannot cancel out. The ASSERT leaves only this helper on failure; the calling test
// goes on with its next line.
template <class T>
void expect_round_trip(const T& v, const Bytes& wire) {
  EXPECT_EQ(encode(v), wire);
  auto back = deserialize_postcard<T>(wire);
  ASSERT_TRUE(back.has_value()) << debug_string(back.error());
  EXPECT_EQ(*back, v);
}

// The offset is part of the contract: for cut-off input it is the length of the input, and for a
// bad varint it is the index of the byte that broke the rule.
template <class T>
void expect_failure(const Bytes& wire, PostcardErrorKind kind, std::size_t offset) {
  auto r = deserialize_postcard<T>(wire);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << debug_string(r.error());
  EXPECT_EQ(r.error().offset, offset) << debug_string(r.error());
}

// Each byte carries seven bits, low group first, with the top bit set when more follow. The values
// sit on both sides of each change in length: 127 and 128, 16383 and 16384. The last byte of a
// full-width value holds what is left over: 2 bits for u16 (0x03), 4 for u32 (0x0F), 1 for u64
// (0x01).
TEST(PostcardVarint, UnsignedBoundaries) {
  expect_round_trip<std::uint16_t>(0, {0x00});
  expect_round_trip<std::uint16_t>(127, {0x7F});
  expect_round_trip<std::uint16_t>(128, {0x80, 0x01});
  expect_round_trip<std::uint16_t>(300, {0xAC, 0x02});
  expect_round_trip<std::uint16_t>(16383, {0xFF, 0x7F});
  expect_round_trip<std::uint16_t>(16384, {0x80, 0x80, 0x01});
  expect_round_trip<std::uint16_t>(65535, {0xFF, 0xFF, 0x03});
  expect_round_trip<std::uint32_t>(4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  expect_round_trip<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(),
                                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
}

// Zigzag maps n to 2n when it is not negative and to -2n - 1 when it is, so small magnitudes stay
// short whatever their sign. -64 becomes 127 and fits one byte, 64 becomes 128 and needs two, and
// -32768 becomes 65535, the largest u16.
TEST(PostcardVarint, SignedZigzagBoundaries) {
  expect_round_trip<std::int16_t>(0, {0x00});
  expect_round_trip<std::int16_t>(-1, {0x01});
  expect_round_trip<std::int16_t>(1, {0x02});
  expect_round_trip<std::int16_t>(-64, {0x7F});
  expect_round_trip<std::int16_t>(64, {0x80, 0x01});
  expect_round_trip<std::int16_t>(32767, {0xFE, 0xFF, 0x03});
  expect_round_trip<std::int16_t>(-32768, {0xFF, 0xFF, 0x03});
  expect_round_trip<std::int32_t>(std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  expect_round_trip<std::int32_t>(std::numeric_limits<std::int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F});
  expect_round_trip<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // Single bytes stay raw whatever their sign.
  expect_round_trip<std::int8_t>(-1, {0xFF});
  expect_round_trip<std::uint8_t>(255, {0xFF});
}

TEST(PostcardVarint, RejectsTruncatedOverlongAndOutOfRange) {
  // Truncated: the input ends inside the varint.
  expect_failure<std::uint16_t>({}, K::DeserializeUnexpectedEnd, 0);
  expect_failure<std::uint16_t>({0x80}, K::DeserializeUnexpectedEnd, 1);
  expect_failure<std::uint64_t>({0xFF, 0xFF}, K::DeserializeUnexpectedEnd, 2);
  // Overlong: a continuation bit on the last byte the width allows.
  expect_failure<std::uint16_t>({0x80, 0x80, 0x80, 0x00}, K::DeserializeBadVarint, 2);
  expect_failure<std::uint32_t>({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, K::DeserializeBadVarint, 4);
  // Out of range: the last byte carries bits beyond the width.
  expect_failure<std::uint16_t>({0xFF, 0xFF, 0x04}, K::DeserializeBadVarint, 2);
  expect_failure<std::uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0x10}, K::DeserializeBadVarint, 4);
  expect_failure<std::uint64_t>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                                K::DeserializeBadVarint, 9);
  // Signed types pass the same width check before zigzag is undone.
  expect_failure<std::int16_t>({0xFF, 0xFF, 0x04}, K::DeserializeBadVarint, 2);
}

TEST(PostcardScalars, BoolsFloatsAndOptions) {
  expect_round_trip(true, {0x01});
  expect_round_trip(false, {0x00});
  expect_failure<bool>({0x02}, K::DeserializeBadBool, 0);
  expect_round_trip(1.0f, {0x00, 0x00, 0x80, 0x3F});
  // Floats are stored as their fixed IEEE bytes, low byte first, with no varint: -2.5 is
  // 0xC004000000000000.
  expect_round_trip(-2.5, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0});
  expect_failure<double>({0x00, 0x00, 0x00}, K::DeserializeUnexpectedEnd, 3);
  expect_round_trip(std::optional<std::uint16_t>{}, {0x00});
  expect_round_trip(std::optional<std::uint16_t>{300}, {0x01, 0xAC, 0x02});
  // The tag in front of an optional must be 0 or 1. It is judged before the value, so the 0x07
  // behind it is not reached and the offset is 0.
  expect_failure<std::optional<std::uint8_t>>({0x02, 0x07}, K::DeserializeBadOption, 0);
}

TEST(PostcardStrings, LengthFirstAndValidUtf8Only) {
  expect_round_trip(std::string{}, {0x00});
  expect_round_trip(std::string{"abc"}, {0x03, 'a', 'b', 'c'});
  // The length counts bytes, not characters: this single letter has length 2.
  expect_round_trip(std::string{"\xC3\xA9"}, {0x02, 0xC3, 0xA9});
  expect_failure<std::string>({0x03, 'a', 'b'}, K::DeserializeUnexpectedEnd, 3);
  const std::vector<Bytes> invalid = {
      {0x01, 0xFF},                    // never a UTF-8 byte
      {0x01, 0x80},                    // stray continuation byte
      {0x02, 0xC0, 0xAF},              // overlong '/'
      {0x03, 0xED, 0xA0, 0x80},        // surrogate U+D800
      {0x04, 0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {0x02, 0xE2, 0x82},              // cut-off sequence
  };
  // Bad UTF-8 is reported at the start of the string, its length byte, and not at the byte that is
  // wrong.
  for (const auto& wire : invalid) expect_failure<std::string>(wire, K::DeserializeBadUtf8, 0);
}

TEST(PostcardSequences, CountFirstAndFixedArraysWithout) {
  expect_round_trip(std::vector<std::uint16_t>{1, 300}, {0x02, 0x01, 0xAC, 0x02});
  expect_round_trip(std::vector<std::uint8_t>{7, 8, 9}, {0x03, 0x07, 0x08, 0x09});
  // The length of a fixed array is part of its type, so no count is written: three elements take
  // four bytes here, the last one two.
  expect_round_trip(std::array<std::uint16_t, 3>{1, 2, 300}, {0x01, 0x02, 0xAC, 0x02});
  expect_failure<std::array<std::uint8_t, 3>>({0x01, 0x02}, K::DeserializeUnexpectedEnd, 2);
  // The second string claims five bytes and has one, so the error is at the end of the input,
  // offset 5.
  expect_failure<std::vector<std::string>>({0x02, 0x01, 'a', 0x05, 'b'}, K::DeserializeUnexpectedEnd, 5);
}

TEST(PostcardSequences, HostileCountReservesNothing) {
  // A count of 2^60 with three bytes behind it: the reader must fail at the end of the input
  // without first reserving room for the claimed elements.
  const Bytes wire = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x02, 0x03};
  expect_failure<std::vector<std::uint32_t>>(wire, K::DeserializeUnexpectedEnd, 12);
  expect_failure<std::vector<std::uint8_t>>(wire, K::DeserializeUnexpectedEnd, 12);
  PostcardReader r(wire);
  // The hint is a number of elements. A count that the remaining bytes cannot satisfy gives 0, and
  // a count that they could satisfy is still capped at 1 MiB of memory, which is 262144 elements
  // of four bytes.
  EXPECT_EQ(r.reserve_hint(std::uint64_t{1} << 60, 4), 0u);
  const Bytes large(4 << 20);
  PostcardReader big(large);
  EXPECT_EQ(big.reserve_hint(4 << 20, 4), (1u << 20) / 4);
}

// With three variants the valid indexes are 0 to 2. The reader keeps its place between calls, so
// the second call reads 0x03 and the error carries offset 1.
TEST(PostcardEnum, IndexMustNameAVariant) {
  const Bytes wire = {0x02, 0x03};
  PostcardReader r(wire);
  std::uint32_t index = 0;
  EXPECT_TRUE(r.get_enum_index(index, 3));
  EXPECT_EQ(index, 2u);
  EXPECT_FALSE(r.get_enum_index(index, 3));
  EXPECT_EQ(r.error()->kind, K::DeserializeBadEnum);
  EXPECT_EQ(r.error()->offset, 1u);
}

TEST(PostcardWriter, BoundedBufferFailsWhenFullAndGrowableMatches) {
  const std::vector<std::uint16_t> value{300, 300};  // 5 bytes
  std::array<std::uint8_t, 5> exact{};
  // The count byte and two bytes for each 300 make 5, an exact fit that must succeed; one byte
  // less must fail. The bounded writer's bytes are then compared with those of the growable one.
  EXPECT_EQ(serialize_postcard_into(value, exact), 5u);
  std::array<std::uint8_t, 4> small{};
  auto full = serialize_postcard_into(value, small);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, K::SerializeBufferFull);
  EXPECT_EQ(to_string(full.error()), "The serialize buffer is full");
  EXPECT_EQ(Bytes(exact.begin(), exact.end()), encode(value));

  Bytes grown{0xEE};  // the growable writer appends
  serialize_postcard(std::uint8_t{1}, grown);
  EXPECT_EQ(grown, (Bytes{0xEE, 0x01}));
}

// Decoding stops after the value and does not require the input to end there, so a caller that
// needs an exact length must check it separately.
TEST(PostcardReader, TrailingBytesAreIgnored) {
  auto v = deserialize_postcard<std::uint16_t>(Bytes{0xAC, 0x02, 0xFF, 0xFF});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 300);
}

// to_string gives the fixed text of a kind, while debug_string names the enumerator and adds the
// offset, which is why the helpers above print the latter.
TEST(PostcardErrors, TextsAndDebugForm) {
  EXPECT_EQ(to_string(K::DeserializeUnexpectedEnd), "Hit the end of buffer, expected more data");
  EXPECT_EQ(to_string(K::DeserializeBadVarint),
            "Found a varint that didn't terminate. Is the usize too big for this platform?");
  EXPECT_EQ(to_string(K::DeserializeBadBool), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(to_string(K::DeserializeBadUtf8), "Tried to parse invalid utf-8");
  EXPECT_EQ(to_string(K::DeserializeBadOption), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(debug_string(PostcardError{K::DeserializeBadVarint, 3}), "DeserializeBadVarint { offset: 3 }");
}

}  // namespace
}  // namespace postcard_test
}  // namespace zarn::core
