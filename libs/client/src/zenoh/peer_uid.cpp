#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "links.hpp"

namespace zarn::client::zenoh::detail {
namespace {

// The address in /proc/net/tcp's form: each 32-bit word of the address as the kernel holds it, in hex.
std::string proc_address(const sockaddr_storage& sa) {
  char out[64] = {};
  if (sa.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    std::snprintf(out, sizeof out, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  } else {
    auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
    std::uint32_t w[4];
    std::memcpy(w, &a.sin6_addr, sizeof w);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a.sin6_port));
  }
  return out;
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
  auto want_local = proc_address(remote);
  auto want_remote = proc_address(local);
  std::ifstream table(local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(in >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == want_local && r == want_remote) return uid;
  }
  return std::nullopt;
}

}  // namespace zarn::client::zenoh::detail
