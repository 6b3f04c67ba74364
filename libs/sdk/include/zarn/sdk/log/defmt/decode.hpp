#pragma once
// Decoding one defmt log frame against its table: u16 index, the timestamp's arguments when the table has a
// timestamp, then the arguments of the indexed format string; the message is that string with its arguments shown.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/sdk/log/defmt/table.hpp"

namespace zarn::sdk::log::defmt {

enum class DecodeError : std::uint8_t { UnexpectedEof, Malformed };

// "UnexpectedEof", "Malformed".
std::string_view to_string(DecodeError e);

struct Frame {
  std::uint16_t index = 0;
  std::optional<Level> level;  // none for println and for entries without a level
  std::string message;
  std::optional<std::string> timestamp;  // the timestamp shown by its format ("1.000000")
  std::uint64_t timestamp_value = 0;     // the timestamp's first integer argument, 0 without one
};

struct DecodedFrame {
  Frame frame;
  std::size_t consumed = 0;  // bytes of the input that the frame took (what follows belongs to the next one)
};

// One frame of decoded (not rzCOBS-encoded) bytes.
std::expected<DecodedFrame, DecodeError> decode_frame(const Table& table, std::span<const std::uint8_t> bytes);

}  // namespace zarn::sdk::log::defmt
