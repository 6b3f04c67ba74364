#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "links.hpp"

namespace zarn::client::zenoh::detail {
namespace {

// Asks the kernel's socket table for the one TCP socket whose local end is `other` and whose remote
// end is `ours` (the other end of our connection, on this host) and gives its owner. One exact look-up
// over netlink: reading the whole table (/proc/net/tcp) costs milliseconds a connection on a busy host.
std::optional<unsigned> tcp_owner(const sockaddr_storage& ours, const sockaddr_storage& other) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = static_cast<std::uint8_t>(ours.ss_family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto name = [&](std::uint16_t other_port, std::uint16_t our_port, const void* other_addr, const void* our_addr,
                  std::size_t n) {
    req.r.id.idiag_sport = other_port;
    req.r.id.idiag_dport = our_port;
    std::memcpy(req.r.id.idiag_src, other_addr, n);
    std::memcpy(req.r.id.idiag_dst, our_addr, n);
  };
  if (ours.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(other);
    const auto& u = reinterpret_cast<const sockaddr_in&>(ours);
    name(o.sin_port, u.sin_port, &o.sin_addr, &u.sin_addr, 4);
  } else {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(other);
    const auto& u = reinterpret_cast<const sockaddr_in6&>(ours);
    name(o.sin6_port, u.sin6_port, &o.sin6_addr, &u.sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<unsigned> uid;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof req) {
    alignas(nlmsghdr) char buf[8192];
    const auto n = ::recv(nl, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
      uid = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  ::close(nl);
  return uid;
}

}  // namespace

std::optional<unsigned> peer_uid(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t n = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return std::nullopt;
    return cred.uid;
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return std::nullopt;
  sockaddr_storage remote{};
  len = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0) return std::nullopt;
  // On loopback the other end is a socket of this host: the kernel's table names its owner.
  return tcp_owner(local, remote);
}

}  // namespace zarn::client::zenoh::detail
