#pragma once
// Recovers whole device frames from a serial byte stream: resynchronises on the frame magic byte,
// takes the length from the header and hands out one frame at a time.
//
//   FrameParser p;
//   p.push(bytes_read);
//   while (auto frame = p.next_frame()) ...one whole frame, CRC checked...

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::client {

class FrameParser {
 public:
  static constexpr std::size_t kInitialCapacity = 32'768;
  static constexpr std::size_t kMaxSize = 65'536;

  FrameParser();

  // Adds received bytes; when the buffer would exceed kMaxSize the oldest bytes go (one WARN record).
  void push(std::span<const std::uint8_t> bytes);
  // Takes the next whole frame out of the buffer; none while no whole frame is there yet.
  std::optional<std::vector<std::uint8_t>> next_frame();

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace zarn::client
