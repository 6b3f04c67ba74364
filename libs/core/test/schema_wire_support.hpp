#pragma once
// Small helpers of the per-family schema tests: wire bytes built from pieces, and the outcome of a
// read as one comparable text.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "schema_test_support.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas::testing {

// One helper for a value's wire bytes, whichever support header a test reads it through.
using test_support::Bytes;
using test_support::postcard;

// Pieces of expected wire bytes, joined in order.
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes le32(float f) {
  const auto u = std::bit_cast<std::uint32_t>(f);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

// "(ok)" when the text reads as T, else the reader's message (without position).
template <class T>
std::string json_error(std::string_view text) {
  auto v = from_json_text<T>(text);
  return v ? std::string("(ok)") : v.error().message;
}

// "(ok)" when the bytes read as T, else the postcard reader's message.
template <class T>
std::string wire_error(const Bytes& bytes) {
  auto v = deserialize_postcard<T>(bytes);
  return v ? std::string("(ok)") : std::string(to_string(v.error()));
}

}  // namespace zarn::core::schemas::testing
