#pragma once
// The UDP frame link: one frame per datagram on a socket connected to the device, so datagrams
// from any other address never reach recv. recv has no time-out of its own.
//
//   auto t = co_await UdpTransport::open("127.0.0.1:40000", std::nullopt);   // or a local interface IP
//   (*t)->info().address                                                     // "127.0.0.1:40000"

#include <memory>
#include <optional>
#include <string>

#include "zarn/client/transport/transport.hpp"

namespace zarn::client {

class UdpTransport final : public Transport {
 public:
  // Binds "<local_ip>:0" (or "0.0.0.0:0") and connects to address ("IP:port" or "host:port",
  // resolved off the runtime's workers). Opens on the calling coroutine's executor.
  static asio::awaitable<std::expected<std::unique_ptr<UdpTransport>, ClientError>> open(
      std::string address, std::optional<std::string> local_ip);
  ~UdpTransport() override;

  asio::awaitable<std::expected<void, TransportError>> send(std::span<const std::uint8_t> data) override;
  asio::awaitable<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buffer) override;
  const DiscoveryRecord& info() const override;
  asio::awaitable<std::expected<void, TransportError>> close() override;
  ReadyFrames* ready_frames() override;

  struct Impl;

 private:
  explicit UdpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::client
