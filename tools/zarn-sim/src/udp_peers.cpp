/*
 * Provides the sockets and the link wrapper that let many UDP peers share one local port. An
 * endpoint text becomes an address, shared_port_socket opens either the listener or a socket
 * connected to one peer on that address, and bound_address tells which port was really bound. The
 * datagram that announced a peer has already been read from the listener, so primed_link puts it
 * in front of what the peer's own link reads. Socket errors travel as text built from errno, which
 * is why errno is preserved around clean-up calls.
 */
#include "udp_peers.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn::sim {

namespace transport = client::zenoh::transport;

std::expected<sockaddr_in, std::string> parse_udp_endpoint(std::string_view endpoint) {
  // Keeps the full text for error messages, since `endpoint` is cut down below.
  const std::string text(endpoint);
  auto bad = [&](std::string_view why) {
    return std::unexpected("'" + text + "': " + std::string(why) + " (expected udp/<IPv4>:<port>)");
  };
  if (!endpoint.starts_with("udp/")) return bad("not a UDP endpoint");
  endpoint.remove_prefix(4);
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  // Copied because inet_pton needs a terminated string, which a view doesn't promise.
  const std::string host(endpoint.substr(0, colon));
  const std::string_view port = endpoint.substr(colon + 1);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1) return bad("not an IPv4 address");
  unsigned p = 0;
  // Five digits at most keep p at 99999 or less, so the sum can't overflow. "70000" passes the
  // loop and is refused by the range check after it.
  if (port.empty() || port.size() > 5) return bad("bad port");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("bad port");
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return bad("bad port");
  at.sin_port = htons(static_cast<std::uint16_t>(p));
  return at;
}

std::string to_string(const sockaddr_in& at) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(at.sin_port));
}

// The caller owns the returned descriptor and must close it; on failure it is closed here.
std::expected<int, std::string> shared_port_socket(const sockaddr_in& at, const sockaddr_in* peer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built before the close, which could change errno.
    const std::string why = std::string(what) + " " + to_string(at) + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  };
  if (!peer && at.sin_port != 0) {
    // The listener takes only a port no other socket holds: joined to another device's sockets there, it would
    // take some of that device's hosts. A bind without SO_REUSEPORT fails on a port anyone holds.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool taken = probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0;
    const int err = errno;
    if (probe >= 0) ::close(probe);
    // fail() reads errno, and closing the probe may have overwritten the reason the bind failed.
    errno = err;
    if (taken) return fail("bind");
  }
  const int on = 1;
  // Has to be set before bind: Linux shares a port only among sockets that all had the option when
  // they were bound.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail("SO_REUSEPORT");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail("bind");
  // Follows the bind, because connecting an unbound socket would give it a random local port
  // instead of the shared one.
  if (peer && ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) return fail("connect");
  if (peer) {
    // A host's burst (commands at 1 kHz) waits here while the device's threads are busy: a datagram lost on the
    // reliable channel would end the session.
    const int room = 4 << 20;
    // The forced form may exceed the system's limit but needs CAP_NET_ADMIN. Without it the plain
    // option asks for the same 4 MiB and gets at most that limit. A smaller buffer isn't treated
    // as an error.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
  }
  return fd;
}

// Tells the real port after a bind to port 0. If the query fails, the address stays all zero.
sockaddr_in bound_address(int fd) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  return at;
}

namespace {

// Passes everything to `inner_`, which must not be null, except for the first read.
class PrimedLink final : public transport::Link {
 public:
  PrimedLink(std::shared_ptr<transport::Link> inner, std::vector<std::uint8_t> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}

  transport::LinkKind kind() const override { return inner_->kind(); }

  asio::awaitable<std::expected<client::zenoh::proto::View, transport::LinkEnd>> read_batch(std::size_t max_batch) override {
    if (!primed_) co_return co_await inner_->read_batch(max_batch);
    // Cleared before the size check, so a first datagram that is too large is reported once and
    // the next read goes to the inner link.
    primed_ = false;
    if (first_.size() > max_batch) co_return std::unexpected(transport::LinkEnd{transport::LinkEnd::Kind::TooLarge});
    // The view points at `first_`, which is never changed after construction, so it stays valid
    // while the link lives.
    co_return client::zenoh::proto::View(first_.data(), first_.size());
  }
  asio::awaitable<bool> write(client::zenoh::proto::View framed) override { co_return co_await inner_->write(framed); }
  std::optional<std::size_t> try_write(client::zenoh::proto::View framed) override { return inner_->try_write(framed); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::shared_ptr<transport::Link> inner_;
  std::vector<std::uint8_t> first_;
  bool primed_ = true;
};

}  // namespace

std::shared_ptr<transport::Link> primed_link(std::shared_ptr<transport::Link> inner, std::vector<std::uint8_t> first) {
  return std::make_shared<PrimedLink>(std::move(inner), std::move(first));
}

}  // namespace zarn::sim
