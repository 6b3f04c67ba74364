#pragma once
// The few POSIX pieces the simulator's links need: UDP sockets, a pseudo-terminal.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <string>

#include "zarn/runtime/fd.hpp"

namespace zarn::sim {

// The text of the last OS error, "Address already in use".
std::string os_error();

// An IPv4 address in dotted form; none when the text is not one.
std::expected<in_addr, std::string> parse_ipv4(const std::string& text);
std::string format_endpoint(const sockaddr_in& addr);  // "127.0.0.1:40000"

struct UdpSocket {
  rt::Fd fd;
  std::uint16_t port = 0;
};

// A non-blocking UDP socket bound to address:port (0: any free port).
std::expected<UdpSocket, std::string> bind_udp(const std::string& address, std::uint16_t port);

// The local address a datagram to `peer` leaves from (for a socket bound to 0.0.0.0).
in_addr local_address_towards(const sockaddr_in& peer);

struct Pty {
  rt::Fd master;
  std::string slave_path;
};

// A pseudo-terminal pair in raw mode (no echo, no line editing), master non-blocking. The slave is left
// closed for the host to open.
std::expected<Pty, std::string> open_pty();

}  // namespace zarn::sim
