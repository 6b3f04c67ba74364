/*
 * Gives the tests a raw wire host for the simulator, over a loopback UDP socket or a pty, with
 * helpers that build requests and decode reply bodies. Each link supplies only the bytes of one
 * frame; the shared receive code decodes them and tells replies from stream traffic. Stream frames
 * met while waiting for a reply are kept for later, while replies met while waiting for a stream
 * frame are dropped. A session is opened by DISCOVER followed by HELLO.
 */
#include "host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Gives 0 on a timeout or a failed poll. Error and hang-up events also count as ready, so the
// caller's read goes ahead and picks up the error.
int poll_in(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 ? p.revents : 0;
}

}  // namespace

// A failed start is recorded without ending the test, so the caller must check for null before
// using the simulator.
std::unique_ptr<Simulator> start_sim(SimOptions o) {
  auto sim = Simulator::start(std::move(o));
  EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().message());
  return sim ? std::move(*sim) : nullptr;
}

// The buffer starts at the largest frame length and shrinks to what was written; a failed encode
// leaves it empty.
Bytes encode(WireFrame f) {
  Bytes out(core::kMaxFrameLen);
  auto n = core::encode_frame(f, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

Bytes payload_of(const WireFrame& f) { return {f.payload.view().begin(), f.payload.view().end()}; }

WireFrame built(client::BuildResult r) {
  EXPECT_TRUE(r.has_value());
  return r.value_or(WireFrame{});
}

WireFrame discover() { return built(client::build_discover_request(0, 0)); }

// None means either that nothing came in time or that the frame did not decode; only the second
// fails the test.
std::optional<WireFrame> HostLink::recv(std::chrono::milliseconds timeout) {
  auto bytes = recv_frame_bytes(timeout);
  if (!bytes) return std::nullopt;
  auto f = core::decode_frame(*bytes);
  EXPECT_TRUE(f.has_value()) << "the device sent a frame the host cannot decode";
  if (!f) return std::nullopt;
  return *f;
}

std::optional<WireFrame> HostLink::recv_reply(std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so stream frames arriving in between do not restart the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Clamped at zero because a negative timeout would make poll wait for ever. At zero, a frame
    // that has already arrived is still taken.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               0ms);
    auto f = recv(left);
    if (!f) return std::nullopt;
    if (!client::msg::is_stream_traffic(f->header.msg_type)) return f;
    stream_backlog_.push_back(std::move(*f));
  }
}

std::optional<WireFrame> HostLink::next_stream(std::chrono::milliseconds timeout) {
  // Frames set aside by an earlier request arrived first, so they are handed out before the socket
  // is read again.
  if (!stream_backlog_.empty()) {
    WireFrame f = std::move(stream_backlog_.front());
    stream_backlog_.pop_front();
    return f;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               0ms);
    auto f = recv(left);
    if (!f || client::msg::is_stream_traffic(f->header.msg_type)) return f;
    // A reply nobody waits for is dropped, as the message layer drops one.
  }
}

// ---- UDP ----

UdpHost::UdpHost(std::uint16_t device_port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in dev = loopback(device_port);
  // Connecting a UDP socket sends nothing. It fixes the peer, so plain send and recv work,
  // datagrams from other senders are filtered out, and a closed device port can show up as an
  // error on a later call.
  EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&dev), sizeof dev), 0);
}

UdpHost::~UdpHost() { ::close(fd_); }

void UdpHost::send_bytes(std::span<const std::uint8_t> bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), 0) < 0) last_errno_ = errno;
}

std::optional<Bytes> UdpHost::recv_frame_bytes(std::chrono::milliseconds timeout) {
  if (poll_in(fd_, timeout) == 0) return std::nullopt;
  Bytes buf(2048);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) {
    last_errno_ = errno;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// ---- pty ----

PtyHost::PtyHost(const std::string& path) {
  // Non-blocking, so a full pty gives EAGAIN instead of stalling the test; O_NOCTTY keeps it from
  // becoming the process's controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd_, 0) << path;
  termios t{};
  // Raw mode is needed because the terminal layer would otherwise echo, translate or hold back
  // bytes of a binary frame.
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
}

PtyHost::~PtyHost() {
  if (fd_ >= 0) ::close(fd_);
}

void PtyHost::send_bytes(std::span<const std::uint8_t> bytes) {
  // Every byte, waiting for room as a blocking serial write would.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    ASSERT_GT(n, 0) << "write to the pty failed";
    // A write may take only part of the data, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Takes one whole frame off the front of the buffer, or gives none when more bytes are needed.
std::optional<Bytes> PtyHost::cut() {
  for (;;) {
    auto magic = std::ranges::find(buf_, core::kFrameMagic);
    // Bytes before the first magic are noise and go; with no magic at all the buffer ends up
    // empty.
    buf_.erase(buf_.begin(), magic);
    if (buf_.size() < core::kFrameHeaderLen) return std::nullopt;
    auto h = core::parse_frame_header(buf_);
    if (!h || h->payload_len > core::kMaxWirePayload) {
      // This magic was not the start of a frame. Only that one byte is dropped, since a real frame
      // may begin among the bytes after it.
      buf_.erase(buf_.begin());
      continue;
    }
    const std::size_t len = h->payload_len + core::kFrameOverhead;
    // The partial frame stays in the buffer and is completed by later reads.
    if (buf_.size() < len) return std::nullopt;
    Bytes frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
    return frame;
  }
}

std::optional<Bytes> PtyHost::recv_frame_bytes(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is tried before the clock, because one read can bring several frames; a second
    // one is returned even with a zero timeout.
    if (auto f = cut()) return f;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Bytes more = read_raw(left);
    buf_.insert(buf_.end(), more.begin(), more.end());
  }
}

// Gives whatever bytes are there, at most 2048, with no regard to frame borders; empty on a
// timeout or a failed read.
Bytes PtyHost::read_raw(std::chrono::milliseconds timeout) {
  Bytes out;
  if (poll_in(fd_, timeout) == 0) return out;
  std::uint8_t buf[2048];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n > 0) out.assign(buf, buf + n);
  return out;
}

// ---- discovery listener ----

UdpListener::UdpListener() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 makes the system choose a free port, which getsockname then reads back for
  // the tests.
  sockaddr_in a = loopback(0);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpListener::~UdpListener() { ::close(fd_); }

void UdpListener::send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const sockaddr_in to = loopback(port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::pair<Bytes, sockaddr_in>> UdpListener::recv(std::chrono::milliseconds timeout) {
  if (poll_in(fd_, timeout) == 0) return std::nullopt;
  Bytes buf(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{buf, from};
}

// ---- reply bodies ----

bool read_postcard(core::PostcardReader& r, DiscoverBody& b) {
  std::span<const std::uint8_t> fw, sn, ip;
  if (!r.get_u16(b.device_type) || !r.get_bytes(3, fw) || !r.get_u16(b.data_port) || !r.get_bytes(16, sn) ||
      !r.get_bytes(4, ip)) {
    return false;
  }
  // The spans only refer to the reader's bytes, so the fields are copied out, and only once every
  // read has succeeded.
  std::ranges::copy(fw, b.firmware.begin());
  std::ranges::copy(sn, b.sn.begin());
  std::ranges::copy(ip, b.ip.begin());
  return true;
}

// The serial number is a fixed 16-byte field; the zeros that pad it at the end are cut off.
std::string sn_text(const DiscoverBody& b) {
  std::string s(b.sn.begin(), b.sn.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

bool read_postcard(core::PostcardReader& r, HelloBody& b) {
  return r.get_u32(b.session_id) && r.get_u16(b.heartbeat_ms) && r.get_u8(b.timeout_count) && r.get_u64(b.unused);
}

bool read_postcard(core::PostcardReader& r, TimeSyncBody& b) {
  return r.get_u64(b.t1) && r.get_u64(b.t2) && r.get_u64(b.t3);
}

std::optional<std::uint16_t> status_of(const WireFrame& reply) {
  auto s = core::parse_reply_status(reply.payload.view());
  if (!s) return std::nullopt;
  return s->status;
}

// Both replies must pass the reply check before the HELLO body is read for the session id. Each
// failure is recorded without ending the test and gives none.
std::optional<HelloBody> open_session(HostLink& host, std::uint16_t heartbeat_ms, std::uint8_t count) {
  auto disc = host.request(built(client::build_discover_request(0, 0)));
  if (!disc || !client::check_reply(*disc, client::msg::DISCOVER)) {
    ADD_FAILURE() << "no DISCOVER reply";
    return std::nullopt;
  }
  auto hello = host.request(built(client::build_hello_request(0, heartbeat_ms, count)));
  if (!hello || !client::check_reply(*hello, client::msg::HELLO)) {
    ADD_FAILURE() << "HELLO not accepted";
    return std::nullopt;
  }
  auto body = core::decode_reply_body<HelloBody>(hello->payload.view());
  EXPECT_TRUE(body.has_value());
  if (!body) return std::nullopt;
  return *body;
}

}  // namespace zarn::sim::test
