#pragma once
// One UDP port shared by many peers, as a device's Zenoh endpoint is: a listening socket takes each new peer's
// first datagram, and that peer gets a socket of its own, bound to the same port (SO_REUSEPORT) and connected
// to it, which Linux then prefers for everything the peer sends. The peer's link starts with the datagram the
// listener took.

#include <netinet/in.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "zarn/client/zenoh/transport/link.hpp"

namespace zarn::sim {

// "udp/<IPv4>:<port>" (port 0: any free one).
std::expected<sockaddr_in, std::string> parse_udp_endpoint(std::string_view endpoint);
std::string to_string(const sockaddr_in& at);  // "127.0.0.1:7447"

// A datagram socket bound to `at` with SO_REUSEPORT; connected to `peer` when given. Non-blocking, close-on-exec.
// Without a peer (the listener) a fixed port that any socket holds already is refused ("bind ...: Address already
// in use").
std::expected<int, std::string> shared_port_socket(const sockaddr_in& at, const sockaddr_in* peer = nullptr);
sockaddr_in bound_address(int fd);

// A datagram link whose first batch is `first`, then what `inner` reads.
std::shared_ptr<client::zenoh::transport::Link> primed_link(std::shared_ptr<client::zenoh::transport::Link> inner,
                                                            std::vector<std::uint8_t> first);

}  // namespace zarn::sim
