#include "posix_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zarn/client/transport/arrival_stamp.hpp"

namespace zarn::sim {

std::string os_error() { return std::strerror(errno); }

std::expected<in_addr, std::string> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::unexpected("not an IPv4 address: '" + text + "'");
  return a;
}

std::string format_endpoint(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

std::expected<UdpSocket, std::string> bind_udp(const std::string& address, std::uint16_t port) {
  auto ip = parse_ipv4(address);
  if (!ip) return std::unexpected(ip.error());
  rt::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("socket: " + os_error());
  // The kernel stamps each datagram's arrival: a device hears a frame when it comes, however late its loop reads it.
  if (!client::stamp_arrivals(fd.get())) {
    return std::unexpected("setsockopt SO_TIMESTAMPNS: " + os_error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = *ip;
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected("bind " + format_endpoint(addr) + ": " + os_error());
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected("getsockname: " + os_error());
  }
  return UdpSocket{std::move(fd), ntohs(addr.sin_port)};
}

in_addr local_address_towards(const sockaddr_in& peer) {
  in_addr out{};
  rt::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return out;
  // Connecting a datagram socket sends nothing; it only picks the route and with it the source address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local.sin_addr;
  return out;
}

std::expected<Pty, std::string> open_pty() {
  rt::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master) return std::unexpected("posix_openpt: " + os_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return std::unexpected("grantpt/unlockpt: " + os_error());
  }
  char name[128] = {};
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return std::unexpected("ptsname: " + os_error());
  // The terminal settings live with the pair: raw mode set here is what the host finds when it opens the
  // slave, so nothing it writes is echoed back to it before it sets its own.
  termios t{};
  if (::tcgetattr(master.get(), &t) != 0) return std::unexpected("tcgetattr: " + os_error());
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  if (::tcsetattr(master.get(), TCSANOW, &t) != 0) return std::unexpected("tcsetattr: " + os_error());
  return Pty{std::move(master), name};
}

}  // namespace zarn::sim
