#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "zarn/client/zenoh/proto/batch.hpp"

namespace zarn::client::zenoh::transport::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n, int timeout_ms) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    const auto r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

FdPair tcp_pair() {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  check(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(l, 1) == 0, "listen");
  a = loopback(port_of(l));
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  check(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  const int s = ::accept(l, nullptr, nullptr);
  check(s >= 0, "accept");
  ::close(l);
  return {c, s};
}

FdPair udp_pair() {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto any = loopback(0);
  check(::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0, "bind");
  check(::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0, "bind");
  auto to_b = loopback(port_of(b));
  auto to_a = loopback(port_of(a));
  check(::connect(a, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b) == 0, "connect");
  check(::connect(b, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a) == 0, "connect");
  return {a, b};
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void end_stream(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void write_batch(int fd, proto::View body, LinkKind kind) {
  proto::Buffer out;
  if (kind == LinkKind::Stream) {
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  }
  out.insert(out.end(), body.begin(), body.end());
  check(::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()), "send");
}

std::optional<proto::Buffer> read_batch(int fd, LinkKind kind, int timeout_ms) {
  if (kind == LinkKind::Datagram) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    proto::Buffer b(65536);
    const auto n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  std::uint8_t len[2];
  if (!read_exact(fd, len, 2, timeout_ms)) return std::nullopt;
  proto::Buffer b(len[0] | (len[1] << 8));
  if (!read_exact(fd, b.data(), b.size(), timeout_ms)) return std::nullopt;
  return b;
}

bool wait_end_of_stream(int fd, int timeout_ms) {
  std::uint8_t buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

namespace {
rt::RuntimeOptions two_workers() {
  rt::RuntimeOptions o;
  o.workers = 2;
  o.thread_name = "zenoh-test";
  return o;
}
}  // namespace

Ours::Ours() : rt_(rt::Runtime::multi_thread(two_workers()).value()) {}

Ours::~Ours() {
  if (auto s = session()) s->close();
  task_.abort();
  rt_->shutdown(std::chrono::seconds(5));
}

void Ours::start(int fd, LinkKind kind, bool connect, SessionConfig config, React react) {
  react_ = std::move(react);
  task_ = rt::spawn(rt_, drive(this, fd, kind, connect, std::move(config)));
}

asio::awaitable<void> Ours::drive(Ours* self, int fd, LinkKind kind, bool connect, SessionConfig config) {
  auto link = Link::adopt(co_await asio::this_coro::executor, fd, kind);
  // (one co_await a statement: g++ 12 mishandles two in one conditional expression)
  std::expected<std::shared_ptr<Session>, SessionEnd> s;
  if (connect) {
    s = co_await Session::connect(link, config);
  } else {
    s = co_await Session::accept(link, config);
  }
  if (!s) {
    std::lock_guard lk(self->m_);
    self->open_failed_ = s.error();
    self->cv_.notify_all();
    co_return;
  }
  {
    std::lock_guard lk(self->m_);
    self->session_ = *s;
    self->cv_.notify_all();
  }
  auto& session = **s;
  const auto end = co_await session.run([self, &session](const proto::NetworkMessage& m, bool) {
    proto::Buffer b;
    proto::Writer w(b);
    proto::encode(w, m);
    {
      std::lock_guard lk(self->m_);
      self->delivered_.push_back(std::move(b));
      self->cv_.notify_all();
    }
    if (self->react_) self->react_(session, m);
  });
  std::lock_guard lk(self->m_);
  self->ended_ = end;
  self->cv_.notify_all();
}

bool Ours::wait_open(int timeout_ms) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return session_ || open_failed_; }) && session_;
}
bool Ours::wait_delivered(std::size_t n, int timeout_ms) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return delivered_.size() >= n; });
}
bool Ours::wait_end(int timeout_ms) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ended_ || open_failed_; });
}

std::shared_ptr<Session> Ours::session() {
  std::lock_guard lk(m_);
  return session_;
}
std::vector<proto::Buffer> Ours::delivered() {
  std::lock_guard lk(m_);
  return delivered_;
}
std::optional<SessionEnd> Ours::open_failed() {
  std::lock_guard lk(m_);
  return open_failed_;
}
std::optional<SessionEnd> Ours::ended() {
  std::lock_guard lk(m_);
  return ended_;
}

}  // namespace zarn::client::zenoh::transport::test
