#include "zarn/client/transport/frame_parser.hpp"

#include <algorithm>

#include "zarn/core/frame.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr const char* kFrameParserTarget = "zarn_client::transport::usb";

// A candidate frame of `len` bytes at the start of `bytes` carries its own CRC.
bool crc_matches(std::span<const std::uint8_t> bytes, std::size_t len) {
  const std::uint16_t stored = static_cast<std::uint16_t>(bytes[len - 2] | (bytes[len - 1] << 8));
  return core::frame_crc16(bytes, len) == stored;
}

// The length of a whole, CRC-checked frame at the start of bytes; none otherwise.
std::optional<std::size_t> whole_frame_at(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < core::kFrameHeaderLen || bytes[0] != core::kFrameMagic) return std::nullopt;
  auto h = core::parse_frame_header(bytes);
  if (!h || h->payload_len > core::kMaxWirePayload) return std::nullopt;
  const std::size_t len = h->payload_len + core::kFrameOverhead;
  if (bytes.size() < len || !crc_matches(bytes, len)) return std::nullopt;
  return len;
}

// Where the first whole frame behind the first byte starts; none when there is none.
std::optional<std::size_t> later_whole_frame(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] == core::kFrameMagic && whole_frame_at(bytes.subspan(i))) return i;
  }
  return std::nullopt;
}

}  // namespace

FrameParser::FrameParser() { buffer_.reserve(kInitialCapacity); }

void FrameParser::push(std::span<const std::uint8_t> bytes) {
  const std::size_t b = buffer_.size();
  const std::size_t k = bytes.size();
  if (b + k > kMaxSize) {
    rt::log::warn(kFrameParserTarget, "Frame parser buffer overflow, discarding old data. buffer={}, new={}", b, k);
    const std::size_t keep = k > kMaxSize ? 0 : kMaxSize - k;
    if (b > keep) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(b - keep));
    if (k > kMaxSize) bytes = bytes.last(kMaxSize);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> FrameParser::next_frame() {
  const auto drop_front = [this](std::size_t n) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (;;) {
    const auto magic = std::find(buffer_.begin(), buffer_.end(), core::kFrameMagic);
    if (magic == buffer_.end()) return std::nullopt;  // kept: only the overflow rule or a later magic drops it
    drop_front(static_cast<std::size_t>(magic - buffer_.begin()));
    if (buffer_.size() < core::kFrameHeaderLen) return std::nullopt;

    auto header = core::parse_frame_header(buffer_);
    if (!header) {  // a false magic byte: look again from the byte after it
      drop_front(1);
      continue;
    }
    const std::size_t len = header->payload_len + core::kFrameOverhead;
    if (header->payload_len > core::kMaxWirePayload) {
      rt::log::warn(kFrameParserTarget, "Frame too large: {} bytes (max={}), skipping", len, core::kMaxFrameLen);
      drop_front(1);
      continue;
    }
    if (buffer_.size() < len) {
      // A false magic byte can announce a length that swallows a real frame behind it and then wait
      // for bytes that never come: a whole frame further on shows the start to be false.
      if (auto at = later_whole_frame(buffer_)) {
        drop_front(*at);
        continue;
      }
      return std::nullopt;  // a partial frame: it waits for the rest
    }
    if (!crc_matches(buffer_, len)) {  // a false start: resume at the byte after its magic byte
      drop_front(1);
      continue;
    }
    std::vector<std::uint8_t> frame(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(len));
    drop_front(len);
    return frame;
  }
}

}  // namespace zarn::client
