#pragma once

#include <chrono>
#include <cstdint>

namespace zarn::sdk {

// Whole milliseconds since the Unix epoch, rounded down; 0 for a clock that stands before it. `now` is the
// clock's reading (the system clock's unless a caller or a test gives one).
inline std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zarn::sdk
