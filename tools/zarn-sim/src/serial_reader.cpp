/*
 * Incoming bytes collect in one buffer, and next() takes frames from its front until it returns
 * none. Both next() and deadline() measure quiet from the latest push, not from a frame's first
 * byte.
 */
#include "serial_reader.hpp"

#include <algorithm>

namespace zarn::sim {

void SerialFrameReader::push(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Keeps the newest bytes: 65540 buffered loses the oldest 4, which may cut a frame's start.
  if (buf_.size() > kMaxBuffered) buf_.erase(buf_.begin(), buf_.end() - kMaxBuffered);
  last_rx_ = now;
}

std::optional<core::WireFrame> SerialFrameReader::next(Clock::time_point now, std::uint64_t& rejected) {
  auto drop = [&](std::size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); };
  for (;;) {
    auto magic = std::ranges::find(buf_, core::kFrameMagic);
    drop(static_cast<std::size_t>(magic - buf_.begin()));
    if (buf_.empty()) return std::nullopt;
    const bool quiet = now - last_rx_ >= kQuietLimit;
    if (buf_.size() < core::kFrameHeaderLen) {
      if (!quiet) return std::nullopt;
      // Dropping the magic byte itself lets the search move on; otherwise it would find the same
      // one again.
      drop(1);
      continue;
    }
    auto header = core::parse_frame_header(buf_);
    if (!header || header->payload_len > core::kMaxWirePayload) {
      drop(1);  // a false start: a 0x5A inside noise
      continue;
    }
    const std::size_t len = header->payload_len + core::kFrameOverhead;
    if (buf_.size() < len) {
      if (!quiet) return std::nullopt;
      drop(1);  // the rest never came: this was no frame
      continue;
    }
    auto frame = core::decode_frame(std::span(buf_).first(len));
    if (!frame) {
      ++rejected;
      // Only one byte goes, since a good frame may begin inside the corrupt one.
      drop(1);
      continue;
    }
    drop(len);
    return *frame;
  }
}

// At this instant the >= test in next() first holds, so call next() again then.
std::optional<SerialFrameReader::Clock::time_point> SerialFrameReader::deadline() const {
  if (buf_.empty()) return std::nullopt;
  return last_rx_ + kQuietLimit;
}

void SerialFrameReader::reset() { buf_.clear(); }

}  // namespace zarn::sim
