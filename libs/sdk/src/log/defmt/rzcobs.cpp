#include "zarn/sdk/log/defmt/rzcobs.hpp"

#include <algorithm>

namespace zarn::sdk::log::defmt {

// The encoder works forwards in 7-byte groups and writes each group's header after it, so decoding walks the
// chunk from its last byte back to its first.
std::optional<std::vector<std::uint8_t>> rzcobs_decode(std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> out;
  out.reserve(chunk.size() + chunk.size() / 7 + 1);
  std::size_t pos = chunk.size();
  auto take = [&]() -> std::optional<std::uint8_t> {
    if (pos == 0) return std::nullopt;
    return chunk[--pos];
  };
  while (pos > 0) {
    const std::uint8_t header = chunk[--pos];
    if (header == 0x00) return std::nullopt;
    if (header <= 0x7F) {
      for (int bit = 6; bit >= 0; --bit) {
        if ((header >> bit) & 1) {
          out.push_back(0);
        } else {
          const auto b = take();
          if (!b) return std::nullopt;
          out.push_back(*b);
        }
      }
      continue;
    }
    const std::size_t run = header == 0xFF ? 134 : (header & 0x7F) + 7;
    if (header != 0xFF) out.push_back(0);
    for (std::size_t i = 0; i < run; ++i) {
      const auto b = take();
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace zarn::sdk::log::defmt
