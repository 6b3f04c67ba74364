#pragma once
// Numbers in the simulator's text forms (fault rules, switches): decimal, or hexadecimal after "0x".

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zarn::sim {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace zarn::sim
