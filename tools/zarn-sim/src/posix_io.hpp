#pragma once
// The few POSIX pieces the simulator's links need: owned descriptors, UDP sockets, a pseudo-terminal.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <string>

namespace zarn::sim {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The text of the last OS error, "Address already in use".
std::string os_error();

// An IPv4 address in dotted form; none when the text is not one.
std::expected<in_addr, std::string> parse_ipv4(const std::string& text);
std::string format_endpoint(const sockaddr_in& addr);  // "127.0.0.1:40000"

struct UdpSocket {
  Fd fd;
  std::uint16_t port = 0;
};

// A non-blocking UDP socket bound to address:port (0: any free port).
std::expected<UdpSocket, std::string> bind_udp(const std::string& address, std::uint16_t port);

// The local address a datagram to `peer` leaves from (for a socket bound to 0.0.0.0).
in_addr local_address_towards(const sockaddr_in& peer);

struct Pty {
  Fd master;
  std::string slave_path;
};

// A pseudo-terminal pair in raw mode (no echo, no line editing), master non-blocking. The slave is left
// closed for the host to open.
std::expected<Pty, std::string> open_pty();

}  // namespace zarn::sim
