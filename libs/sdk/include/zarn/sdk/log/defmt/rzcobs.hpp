#pragma once
// rzCOBS, the zero-free framing of defmt streams: each encoded frame is followed by a 0x00 byte.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::sdk::log::defmt {

// Decodes one chunk (the bytes between two 0x00 delimiters). Nothing when the chunk is malformed.
std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> chunk);

}  // namespace zarn::sdk::log::defmt
