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
#include <span>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::client {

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
};

}  // namespace zarn::client
