#include "zarn/client/discovery/udp_scan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/client/discovery/records.hpp"
#include "zarn/client/transport/arrival_stamp.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr std::string_view kUdpTarget = "zarn_client::transport::udp";

TransportError scan_os_error(int err) { return TransportError::io(std::system_category().message(err)); }

struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::expected<sockaddr_in, TransportError> ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    return std::unexpected(TransportError::io(fmt::format("invalid IPv4 address: {}:{}", ip, port)));
  }
  return a;
}

std::expected<int, TransportError> bound_udp_socket(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(scan_os_error(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(scan_os_error(err));
  }
  return fd;
}

std::optional<SocketAddress> local_address(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::nullopt;
  return SocketAddress::of(reinterpret_cast<const sockaddr*>(&s), len);
}

std::uint16_t port_of(const SocketAddress& a) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(a.storage).sin_port);
}

std::string interfaces_debug(const std::vector<LocalInterface>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("(\"{}\", \"{}\")", list[i].name, list[i].address);
  }
  return out + "]";
}

}  // namespace

std::vector<LocalInterface> list_local_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::warn(kDiscoveryLogTarget, "Failed to get network interfaces: {}", std::system_category().message(errno));
    return {};
  }
  std::vector<LocalInterface> out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto& in = reinterpret_cast<const sockaddr_in&>(*i->ifa_addr);
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    out.push_back({i->ifa_name ? i->ifa_name : "", text.data()});
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    log::debug(kDiscoveryLogTarget, "No local interfaces found");
  } else {
    log::debug(kDiscoveryLogTarget, "Found local interfaces: {}", interfaces_debug(out));
  }
  return out;
}

std::expected<std::vector<BroadcastReply>, TransportError> udp_broadcast_discover(const std::string& bind_address,
                                                                                  const std::string& target,
                                                                                  std::uint16_t port,
                                                                                  std::chrono::nanoseconds wait) {
  auto any = ipv4_endpoint("0.0.0.0", 0);
  auto reply_fd = bound_udp_socket(*any);
  if (!reply_fd) return std::unexpected(reply_fd.error());
  Socket reply(*reply_fd);
  const auto reply_addr = local_address(reply.fd);
  if (!reply_addr) return std::unexpected(scan_os_error(errno));
  const std::uint16_t reply_port = port_of(*reply_addr);
  (void)stamp_arrivals(reply.fd);  // before the request goes: every reply carries the time it came

  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // a zero time-out would mean "wait for ever"
  if (::setsockopt(reply.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(scan_os_error(errno));

  auto frame = build_discover_frame(reply_port);
  if (!frame) return std::unexpected(TransportError::io("cannot build the DISCOVER request"));

  const std::string target_text = fmt::format("{}:{}", target, port);
  auto to = ipv4_endpoint(target, port);
  if (!to) return std::unexpected(to.error());
  auto from = ipv4_endpoint(bind_address, 0);
  if (!from) return std::unexpected(from.error());
  auto send_fd = bound_udp_socket(*from);
  if (!send_fd) return std::unexpected(send_fd.error());
  Socket sender(*send_fd);
  const int on = 1;
  if (::setsockopt(sender.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return std::unexpected(scan_os_error(errno));
  if (::sendto(sender.fd, frame->data(), frame->size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0) {
    return std::unexpected(scan_os_error(errno));
  }

  const auto sent_from = local_address(sender.fd);
  log::debug(kUdpTarget, "UDP broadcast: sent to {} from {}, reply on port {}", target_text,
             sent_from ? "Some(" + sent_from->to_string() + ")" : std::string("None"), reply_port);
  auto replies = collect_broadcast_replies(reply.fd, wait, sent_from, sent_from ? port_of(*sent_from) : 0, reply_port);
  sender.close();
  reply.close();
  return replies;
}

std::vector<DiscoveryRecord> udp_scan(const UdpScanOptions& options) {
  const auto interfaces = options.list_interfaces();
  // Every interface broadcasts at once and gathers its replies beside the others, so that the scan waits one
  // window however many interfaces the host has; the replies are then taken interface by interface, in order.
  std::vector<std::optional<std::vector<BroadcastReply>>> replies(interfaces.size());
  {
    std::vector<std::jthread> exchanges;
    exchanges.reserve(interfaces.size());
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      const LocalInterface& iface = interfaces[i];
      log::debug(kDiscoveryLogTarget, "Broadcast from {} ({})", iface.name, iface.address);
      auto exchange = [&options, &iface, &out = replies[i]] {
        try {
          if (auto got = udp_broadcast_discover(iface.address, options.target, options.port, options.wait)) {
            out = std::move(*got);
          }
        } catch (const std::exception&) {
          // This interface contributes nothing.
        }
      };
      try {
        exchanges.emplace_back(exchange);
      } catch (const std::system_error&) {
        exchange();  // no thread to spare: this one waits its own window here
      }
    }
  }  // every exchange has gathered its window

  std::vector<DiscoveryRecord> overall;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (!replies[i]) continue;
    std::vector<DiscoveryRecord> found;
    for (const auto& [bytes, source] : *replies[i]) {
      auto reply = parse_discover_reply(bytes);
      if (!reply) continue;
      found.push_back(udp_reply_record(*reply, source.to_string(), interfaces[i].address));
    }
    log::debug(kDiscoveryLogTarget, "UDP scan: found {} devices", found.size());
    merge_interface_records(overall, std::move(found));
  }
  return overall;
}

}  // namespace zarn::client
