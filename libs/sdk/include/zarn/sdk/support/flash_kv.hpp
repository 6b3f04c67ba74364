#pragma once
// The reply of a flash key-value read: a kind byte and a little-endian 32-bit word.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zarn::sdk {

struct FlashKvValue {
  enum class Width : std::uint8_t { U8 = 0, U16 = 1, U32 = 2 };
  Width width = Width::U8;
  std::uint32_t value = 0;
  bool operator==(const FlashKvValue&) const = default;
};

struct FlashKvDecodeError {
  enum class Kind : std::uint8_t { TooShort, KeyAbsent, UnsupportedKind };
  Kind kind = Kind::TooShort;
  std::size_t length = 0;  // TooShort
  std::uint8_t value_kind = 0;  // UnsupportedKind
  bool operator==(const FlashKvDecodeError&) const = default;
  std::string to_string() const;
};

std::expected<FlashKvValue, FlashKvDecodeError> flash_kv_value_decode(std::span<const std::uint8_t> reply);

}  // namespace zarn::sdk
