// Decoding a flash key-value reply.
#include "zarn/sdk/support/flash_kv.hpp"

#include <fmt/format.h>

namespace zarn::sdk {

std::string FlashKvDecodeError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return fmt::format("flash key-value reply too short ({} bytes)", length);
    case Kind::KeyAbsent: return "flash key not present";
    case Kind::UnsupportedKind: return fmt::format("unsupported flash key-value kind {}", value_kind);
  }
  return {};
}

std::expected<FlashKvValue, FlashKvDecodeError> flash_kv_value_decode(std::span<const std::uint8_t> reply) {
  using E = FlashKvDecodeError;
  // A six-byte reply may still carry the leading status byte 5.
  if (reply.size() == 6 && reply[0] == 5) reply = reply.subspan(1);
  if (reply.size() <= 4) return std::unexpected(E{.kind = E::Kind::TooShort, .length = reply.size()});
  const std::uint32_t word = std::uint32_t{reply[1]} | std::uint32_t{reply[2]} << 8 | std::uint32_t{reply[3]} << 16 |
                             std::uint32_t{reply[4]} << 24;
  switch (reply[0]) {
    case 0: return FlashKvValue{FlashKvValue::Width::U8, word & 0xFF};
    case 1: return FlashKvValue{FlashKvValue::Width::U16, word & 0xFFFF};
    case 2: return FlashKvValue{FlashKvValue::Width::U32, word};
    case 0xFF: return std::unexpected(E{.kind = E::Kind::KeyAbsent});
    default: return std::unexpected(E{.kind = E::Kind::UnsupportedKind, .value_kind = reply[0]});
  }
}

}  // namespace zarn::sdk
