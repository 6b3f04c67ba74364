#include "zarn/client/transport/udp_transport.hpp"

#include <charconv>

#include <asio/experimental/as_tuple.hpp>

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using asio::ip::udp;

constexpr const char* kTarget = "zarn_client::transport::udp";

using Resolved = std::expected<std::vector<udp::endpoint>, std::string>;

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// "host:port" or "[v6]:port" to its socket addresses, in the resolver's order.
asio::awaitable<Resolved> resolve(const std::string& text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      co_return std::unexpected("invalid socket address");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) co_return std::unexpected("invalid socket address");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) co_return std::unexpected("invalid port value");

  // Asio runs the system resolver on a thread of its own, not on the runtime's workers.
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, udp::resolver::numeric_service,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  std::vector<udp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) co_return std::unexpected("could not resolve to any address");
  co_return out;
}

}  // namespace

struct UdpTransport::Impl {
  udp::socket socket;
  DiscoveryRecord record;
};

asio::awaitable<std::expected<std::unique_ptr<UdpTransport>, ClientError>> UdpTransport::open(
    std::string address, std::optional<std::string> local_ip) {
  using Result = std::expected<std::unique_ptr<UdpTransport>, ClientError>;
  const auto fail = [](std::string text) { return Result(std::unexpected(ClientError(TransportError::io(std::move(text))))); };

  const std::string bind_text = local_ip ? *local_ip + ":0" : std::string("0.0.0.0:0");
  auto local = co_await resolve(bind_text);
  if (!local) co_return fail(local.error());
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  for (const auto& ep : *local) {
    ec.clear();
    if (socket.is_open()) socket.close(ec);
    socket.open(ep.protocol(), ec);
    if (!ec) socket.bind(ep, ec);
    if (!ec) break;
  }
  if (ec) co_return fail(ec.message());

  auto peer = co_await resolve(address);
  if (!peer) co_return fail(peer.error());
  for (const auto& ep : *peer) {
    ec.clear();
    socket.connect(ep, ec);
    if (!ec) break;
  }
  if (ec) co_return fail(ec.message());

  const udp::endpoint local_ep = socket.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  const udp::endpoint remote_ep = socket.remote_endpoint(ec);
  if (ec) co_return fail(ec.message());
  rt::log::debug(kTarget, "Async UDP transport: local={}, remote={}", endpoint_text(local_ep), endpoint_text(remote_ep));

  DiscoveryRecord record{endpoint_text(remote_ep), std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown};
  co_return std::unique_ptr<UdpTransport>(new UdpTransport(std::make_unique<Impl>(std::move(socket), std::move(record))));
}

UdpTransport::UdpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpTransport::~UdpTransport() = default;

const DiscoveryRecord& UdpTransport::info() const { return impl_->record; }

asio::awaitable<std::expected<void, TransportError>> UdpTransport::close() { co_return std::expected<void, TransportError>{}; }

asio::awaitable<std::expected<void, TransportError>> UdpTransport::send(std::span<const std::uint8_t> data) {
  // The byte count is the datagram's; handing it to the system is success.
  auto [ec, n] = co_await impl_->socket.async_send(asio::buffer(data.data(), data.size()), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(TransportError::io(ec.message()));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::size_t, TransportError>> UdpTransport::recv(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await impl_->socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TransportError::io(ec.message()));
  co_return n;
}

}  // namespace zarn::client
