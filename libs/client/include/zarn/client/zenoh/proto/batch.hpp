#pragma once
// Batches on a link. A stream link (TCP, Unix socket) puts its length, 2 bytes little-endian,
// before each batch; a datagram link (UDP) carries one batch a datagram, with nothing before it.

#include <cstddef>
#include <optional>

#include "zarn/client/zenoh/proto/zint.hpp"

namespace zarn::client::zenoh::proto {

inline constexpr std::size_t kStreamPrefix = 2;

// The batches of a stream's bytes, in order.
class StreamBatches {
 public:
  explicit StreamBatches(View stream) : rest_(stream) {}
  // The next whole batch; none at the end, or when the bytes end inside a batch (truncated()).
  std::optional<View> next() {
    if (rest_.size() < kStreamPrefix) return std::nullopt;
    const std::size_t n = rest_[0] | (rest_[1] << 8);
    if (rest_.size() - kStreamPrefix < n) return std::nullopt;
    View b(rest_.data() + kStreamPrefix, n);
    rest_ = View(rest_.data() + kStreamPrefix + n, rest_.size() - kStreamPrefix - n);
    return b;
  }
  bool truncated() const { return !rest_.empty(); }

 private:
  View rest_;
};

// Reserves the prefix of a batch about to be written to out, and fills it in once the batch is.
inline std::size_t begin_stream_batch(Buffer& out) {
  out.push_back(0);
  out.push_back(0);
  return out.size();
}
// The prefix at p of a batch of n bytes.
inline void put_stream_prefix(std::uint8_t* p, std::size_t n) {
  p[0] = static_cast<std::uint8_t>(n & 0xff);
  p[1] = static_cast<std::uint8_t>(n >> 8);
}
inline void end_stream_batch(Buffer& out, std::size_t start) { put_stream_prefix(&out[start - 2], out.size() - start); }

}  // namespace zarn::client::zenoh::proto
