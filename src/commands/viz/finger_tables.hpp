#pragma once
// The viewer's per-finger options as fixed five-entry tables, always in the order thumb, index, middle, ring,
// pinky.

#include <array>
#include <cstdint>
#include <optional>

namespace zarn::cli::viz {

inline constexpr std::size_t kFingerCount = 5;

// Flag i is set when finger i has a tactile stream.
template <class Stream>
std::array<bool, kFingerCount> tactile_stream_flags(const std::array<std::optional<Stream>, kFingerCount>& streams) {
  std::array<bool, kFingerCount> flags{};
  for (std::size_t i = 0; i < kFingerCount; ++i) flags[i] = streams[i].has_value();
  return flags;
}

// Entry i holds `value(record)` of finger i's record, when it has one.
template <class Record, class Value>
std::array<std::optional<std::uint32_t>, kFingerCount> finger_values(
    const std::array<std::optional<Record>, kFingerCount>& records, Value value) {
  std::array<std::optional<std::uint32_t>, kFingerCount> out{};
  for (std::size_t i = 0; i < kFingerCount; ++i) {
    if (records[i]) out[i] = static_cast<std::uint32_t>(value(*records[i]));
  }
  return out;
}

}  // namespace zarn::cli::viz
