#pragma once
// Cuts frames out of the serial byte stream, as a device's UART reader does: it resynchronises on the
// magic byte, skips false starts and corrupt frames one byte at a time, and gives up on a partial frame
// when the line has been quiet for 100 ms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/core/frame.hpp"

namespace zarn::sim {

class SerialFrameReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuietLimit{100};
  static constexpr std::size_t kMaxBuffered = 65536;

  void push(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // The next well-formed frame, or none for now. Every corrupt frame skipped adds one to `rejected`.
  std::optional<core::WireFrame> next(Clock::time_point now, std::uint64_t& rejected);
  // When a partial frame in the buffer will be given up, if one is waiting.
  std::optional<Clock::time_point> deadline() const;
  void reset();

 private:
  std::vector<std::uint8_t> buf_;
  Clock::time_point last_rx_{};
};

}  // namespace zarn::sim
