#include "zarn/client/transport/udp_transport.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>

#include "transport/readable_wait.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using asio::ip::udp;

constexpr const char* kUdpTransportTarget = "zarn_client::transport::udp";
// A device's streams come at up to several thousand datagrams a second. The kernel's default receive buffer holds
// a few hundred of them, so a host that stalls this process for a moment (a loaded machine) lost frames, and a
// heartbeat reply among them. The kernel caps the size at net.core.rmem_max.
constexpr int kReceiveBufferBytes = 4 << 20;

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

  // A numeric address is its own answer: the system resolver, which Asio runs on a thread it starts for the
  // purpose, would return just it.
  asio::error_code numeric;
  const auto address = asio::ip::make_address(host, numeric);
  if (!numeric) co_return std::vector<udp::endpoint>{udp::endpoint(address, value)};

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

// What the socket's readiness wait shares with the reader: the wait's handler may run on another thread, and
// after the transport is gone.
struct ReadyState {
  std::mutex m;
  std::shared_ptr<rt::detail::Waiter> waiter;
  bool waiting = false;  // a readiness wait is armed on the socket
  // Datagrams may be queued: the socket was not found empty since it last became readable. Written under m, read
  // without it by the reader's every look, which needs nothing else that m guards.
  std::atomic<bool> maybe = true;
};

// The datagrams queued at the socket, read a batch per system call.
class SocketFrames final : public ReadyFrames {
 public:
  explicit SocketFrames(udp::socket& socket) : socket_(socket), reactor_(reactor_of(socket)) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov_[i] = {buffers_[i].data(), buffers_[i].size()};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::optional<Next> try_next() override {
    while (next_ == count_) {
      next_ = count_ = 0;
      if (!state_->maybe.load(std::memory_order_acquire)) return std::nullopt;
      const int n = ::recvmmsg(socket_.native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          found_empty();
          return std::nullopt;
        }
        return Next(std::unexpect, TransportError::io(std::error_code(e, std::system_category()).message()));
      }
      count_ = static_cast<std::size_t>(n);
      // A short batch emptied the queue: until the socket is readable again a look finds nothing.
      if (count_ < kBatch) found_empty();
      // Empty datagrams carry no frame.
      while (next_ < count_ && msgs_[next_].msg_len == 0) ++next_;
    }
    const std::size_t i = next_++;
    while (next_ < count_ && msgs_[next_].msg_len == 0) ++next_;
    return Next(std::span<const std::uint8_t>(buffers_[i].data(), msgs_[i].msg_len));
  }

  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override {
    {
      std::lock_guard lock(state_->m);
      if (!state_->maybe.load(std::memory_order_relaxed) && next_ == count_) {
        state_->waiter = w;
        if (state_->waiting) return;
        state_->waiting = true;
        // Armed after the look that found the socket empty: a datagram that came since wakes it too (see
        // readable_wait.hpp for why this costs no system call).
        start_readable_wait(reactor_, socket_, [state = state_](std::error_code) {
          std::shared_ptr<rt::detail::Waiter> woken;
          {
            std::lock_guard lock(state->m);
            state->waiting = false;
            state->maybe.store(true, std::memory_order_release);  // also after a failure: the next look reports it
            woken = std::move(state->waiter);
          }
          // A bare completion that holds nothing: the actor may go on right here.
          if (woken) woken->wake_inline();
        });
        return;
      }
    }
    w->wake();
  }

  void unsubscribe(const rt::detail::Waiter* w) override {
    std::lock_guard lock(state_->m);
    if (state_->waiter.get() == w) state_->waiter.reset();
  }

 private:
  static constexpr std::size_t kBatch = 16;

  void found_empty() {
    std::lock_guard lock(state_->m);
    state_->maybe.store(false, std::memory_order_relaxed);
  }

  udp::socket& socket_;
  asio::detail::reactor& reactor_;
  std::shared_ptr<ReadyState> state_ = std::make_shared<ReadyState>();
  std::array<std::array<std::uint8_t, core::kMaxFrameLen>, kBatch> buffers_{};
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

struct UdpTransport::Impl {
  udp::socket socket;
  DiscoveryRecord record;
  SocketFrames frames{socket};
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
  socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
  if (ec) rt::log::debug(kUdpTransportTarget, "Async UDP transport: receive buffer left at its default: {}", ec.message());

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
  rt::log::debug(kUdpTransportTarget, "Async UDP transport: local={}, remote={}", endpoint_text(local_ep), endpoint_text(remote_ep));

  DiscoveryRecord record{endpoint_text(remote_ep), std::nullopt, std::nullopt, TransportKind::Udp, DeviceType::Unknown};
  co_return std::unique_ptr<UdpTransport>(new UdpTransport(std::make_unique<Impl>(std::move(socket), std::move(record))));
}

UdpTransport::UdpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpTransport::~UdpTransport() = default;

const DiscoveryRecord& UdpTransport::info() const { return impl_->record; }

ReadyFrames* UdpTransport::ready_frames() { return &impl_->frames; }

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
