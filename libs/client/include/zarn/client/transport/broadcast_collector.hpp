#pragma once
// Gathers the replies to a UDP broadcast on a plain blocking socket, for discovery's scan thread
// (never a runtime worker).
//
//   auto replies = collect_broadcast_replies(reply_fd, 400ms, send_addr, send_port, reply_port);
//   for (auto& [bytes, from] : replies) ...in arrival order, each cut to 1500 bytes...

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::client {

// A socket address as the system gives it (IPv4 or IPv6).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress of(const sockaddr* addr, socklen_t length);
  // "IP:port", "[IPv6]:port" (with "%scope" when it has one).
  std::string to_string() const;
  // Same family, address and port; for IPv6 also the same flow information and scope id.
  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};

using BroadcastReply = std::pair<std::vector<std::uint8_t>, SocketAddress>;

// Receives on reply_socket (its read time-out set by the caller) until `wait` has passed, then takes the
// datagrams still waiting that arrived before it had (by the kernel's stamp), skipping datagrams from
// ignore_from; a receive error other than a time-out ends it early. Never fails.
// send_port and reply_port appear in the log records only.
std::vector<BroadcastReply> collect_broadcast_replies(int reply_socket, std::chrono::nanoseconds wait,
                                                      const std::optional<SocketAddress>& ignore_from,
                                                      std::uint16_t send_port, std::uint16_t reply_port);

// A duration as "400.125ms", "8s", "1.5µs": the largest unit that keeps a whole part, decimals trimmed.
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace zarn::client
