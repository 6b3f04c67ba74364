#pragma once
// Joins the pieces of a network message that came in FRAGMENTs of one channel. The caller checks
// the pieces' sequence numbers and resets the reassembler when one is missing.

#include <cstddef>
#include <expected>
#include <optional>

#include "zarn/client/zenoh/proto/transport.hpp"

namespace zarn::client::zenoh::proto {

class Reassembler {
 public:
  // The current frame cap: no message larger than this is put together.
  static constexpr std::size_t kCap = 16 * 1024 * 1024;

  // marks: the peer marks each message's first piece (protocol patch 1 and later); without marks a
  // piece that comes while no message is being joined starts one.
  explicit Reassembler(bool marks = true, std::size_t cap = kCap) : marks_(marks), cap_(cap) {}

  // The whole message once its last piece is in (a view valid until the next call), none while
  // more are due. A piece that continues a message whose start never came, or a message past the
  // cap, is refused and what was joined is dropped.
  std::expected<std::optional<View>, CodecError> push(const Fragment& f);
  void reset() {
    buf_.clear();
    active_ = false;
  }
  bool active() const { return active_; }

 private:
  bool marks_;
  std::size_t cap_;
  bool active_ = false;
  Buffer buf_;
};

}  // namespace zarn::client::zenoh::proto
