/*
 * Gathers the replies to a broadcast for a fixed time window and returns them with their senders.
 * Collection has two phases that share one receive step: reads until the window closes, then a
 * non-blocking drain of what was already queued, judged by arrival time. Addresses are copied into
 * a value type whose comparison filters out the sender's own datagrams and whose text form goes
 * into the log records.
 */
#include "zarn/client/transport/broadcast_collector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "zarn/client/transport/arrival_stamp.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr const char* kBroadcastCollectorTarget = "zarn_client::transport::udp";

// The name of an error's kind, as the records show it.
std::string_view errno_kind_name(int err) {
  switch (err) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EBADF: return "Uncategorized";
    case ENOTSOCK: return "Uncategorized";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EPERM:
    case EACCES: return "PermissionDenied";
    default: return "Other";
  }
}

}  // namespace

// The length is capped at the storage size, so a larger reported length cannot make the copy run
// past it.
SocketAddress SocketAddress::of(const sockaddr* addr, socklen_t length) {
  SocketAddress a;
  a.length = std::min<socklen_t>(length, sizeof a.storage);
  std::memcpy(&a.storage, addr, a.length);
  return a;
}

// IPv6 text is bracketed to keep its colons apart from the port's, and a non-zero scope id follows
// a percent sign. Ports are stored in network order, hence ntohs.
std::string SocketAddress::to_string() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    return fmt::format("{}:{}", text.data(), ntohs(in.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
    if (in6.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", text.data(), in6.sin6_scope_id, ntohs(in6.sin6_port));
    return fmt::format("[{}]:{}", text.data(), ntohs(in6.sin6_port));
  }
  return "<unknown address>";
}

// IPv4 compares only port and address, so differing padding bytes do not make equal addresses
// unequal. Families other than the two IP ones are compared byte by byte over their stored length.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.storage.ss_family != b.storage.ss_family) return false;
  if (a.storage.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a.storage);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.storage.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a.storage);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id;
  }
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// Prints in the largest unit that fits, without trailing zeros: 1,500,000 ns gives 1.5ms and
// 2,000,000,000 ns gives 2s. Negative durations count as 0.
std::string duration_debug(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr std::array<Unit, 4> kUnits{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}}};
  for (const Unit& u : kUnits) {
    // The last unit has size 1 and is never skipped, so 0 still prints as 0ns.
    if (ns < u.size && u.size != 1) continue;
    // Padding to the unit's digits keeps leading zeros: 1,050 ns leaves a remainder of 50, written
    // 050 and trimmed to 05, which gives 1.05µs rather than 1.5µs.
    std::string frac = u.digits ? fmt::format("{:0{}}", ns % u.size, u.digits) : std::string();
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? fmt::format("{}{}", ns / u.size, u.name) : fmt::format("{}.{}{}", ns / u.size, frac, u.name);
  }
  return "0ns";
}

// Blocks the calling thread. The window is checked only between receives, so a blocking socket
// needs a receive time-out of its own; without one, a silent network holds the call beyond the
// wait. Replies keep the order in which they were read, and a sender that answers twice appears
// twice.
std::vector<BroadcastReply> collect_broadcast_replies(int reply_socket, std::chrono::nanoseconds wait,
                                                      const std::optional<SocketAddress>& ignore_from,
                                                      std::uint16_t send_port, std::uint16_t reply_port) {
  std::vector<BroadcastReply> replies;
  std::array<std::uint8_t, core::kMaxFrameLen> buffer{};
  (void)stamp_arrivals(reply_socket);  // without stamps a waiting reply counts as arriving when read
  const auto start = std::chrono::steady_clock::now();
  const auto window_end = start + wait;
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  // One receive: a datagram (kept, or skipped as the sender's own), nothing waiting, or the end of the collection: a
  // receive error other than a time-out (logged here) or, once the window has closed, a datagram that came after it.
  enum class Got { Datagram, Nothing, End };
  const auto receive = [&](bool window_closed) {
    sockaddr_storage from{};
    // A longer datagram is cut to the buffer: its first 1500 bytes are what is kept.
    const auto got = receive_stamped(reply_socket, buffer, window_closed ? MSG_DONTWAIT : 0,
                                     reinterpret_cast<sockaddr*>(&from), sizeof from);
    const ssize_t n = got.size;
    if (n < 0) {
      const int err = errno;
      // A time-out is no failure: before the window closes the loop simply tries again, and in the
      // drain it means the queue is empty.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return Got::Nothing;
      rt::log::warn(kBroadcastCollectorTarget, "UDP broadcast recv error: {} (kind: {})", std::system_category().message(err), errno_kind_name(err));
      return Got::End;
    }
    // With a 500 ms window, a datagram that arrived at 499 ms but is read at 520 ms is kept, while
    // one that arrived at 500 ms ends the collection.
    if (window_closed && got.arrived >= window_end) return Got::End;
    const SocketAddress source = SocketAddress::of(reinterpret_cast<const sockaddr*>(&from), got.from_len);
    // Reported as a datagram although it is not kept, so that the drain goes on to the replies
    // queued behind it.
    if (ignore_from && *ignore_from == source) return Got::Datagram;
    rt::log::debug(kBroadcastCollectorTarget, "UDP broadcast: received {} bytes from {} on reply_port {}", n, source.to_string(), reply_port);
    // The buffer is reused by the next receive, so the reply gets its own copy of the n bytes.
    replies.emplace_back(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), source);
    return Got::Datagram;
  };
  // Starting from Nothing lets a wait of zero skip the first loop and still run the drain.
  Got got = Got::Nothing;
  while (got != Got::End && elapsed() < wait) got = receive(false);
  // What came within the window but still waited when it closed (this thread held up on a busy machine) counts by
  // its arrival.
  while (got != Got::End && (got = receive(true)) == Got::Datagram) {
  }
  const std::string took = duration_debug(elapsed());
  if (!replies.empty()) {
    rt::log::debug(kBroadcastCollectorTarget, "UDP broadcast: complete after {}, collected {} responses on reply_port {}", took,
                   replies.size(), reply_port);
  } else {
    rt::log::debug(kBroadcastCollectorTarget,
                   "UDP broadcast: NO response after {}! send_port={}, reply_port={} (device may have responded to "
                   "send_port instead of reply_port)",
                   took, send_port, reply_port);
  }
  return replies;
}

}  // namespace zarn::client
