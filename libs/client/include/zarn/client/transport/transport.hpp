#pragma once
// A frame link to one device: whole frames in and out, over a serial byte stream or one frame per
// datagram. The connection's message actor is its only user; it awaits one operation at a time,
// which is what gives each operation the transport to itself until it completes.
//
//   std::array<std::uint8_t, 1500> buf;
//   auto n = co_await transport->recv(buf);       // bytes of one frame (USB: 0 = nothing within 100 ms)
//   if (!n) ...n.error().to_string() is "IO error: ..."...
//   auto s = co_await transport->send(frame_bytes);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::rt::detail {
class Waiter;
}

namespace zarn::client {

// Frames a link has queued, taken without waiting and in batches: what a datagram socket offers its actor, so
// that no reader task stands between the two. Used by the actor's task alone; waking happens on any thread.
class ReadyFrames {
 public:
  virtual ~ReadyFrames() = default;
  using Next = std::expected<std::span<const std::uint8_t>, TransportError>;
  // The next queued frame (its bytes stay valid until the next call), the failure that ends the link, or
  // nothing when no frame is queued.
  virtual std::optional<Next> try_next() = 0;
  // Wakes w once frames may be queued: at once when they may be already.
  virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe(const rt::detail::Waiter* w) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Writes one whole frame.
  virtual asio::awaitable<std::expected<void, TransportError>> send(std::span<const std::uint8_t> data) = 0;
  // Reads one whole frame into the start of buffer (cut to its length); gives the bytes copied.
  virtual asio::awaitable<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buffer) = 0;
  // The link's record.
  virtual const DiscoveryRecord& info() const = 0;
  // Finishes the link. The device is released when the transport is destroyed.
  virtual asio::awaitable<std::expected<void, TransportError>> close() = 0;
  // The link's queued frames to be taken without waiting, for a link that can; null for one that is read
  // through recv alone. It lives as long as the transport.
  virtual ReadyFrames* ready_frames() { return nullptr; }
};

}  // namespace zarn::client
