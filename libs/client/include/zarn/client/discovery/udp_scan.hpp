#pragma once
// The UDP route of discovery: from every local IPv4 interface (not 127.x) a DISCOVER request is
// broadcast to 255.255.255.255:50000, naming a second socket on which replies are gathered for 400 ms.
// The interfaces are asked all at once, so a scan waits 400 ms however many there are.
//
//   auto records = udp_scan();                           // the host's interfaces
//   UdpScanOptions o;                                    // tests: loopback and a simulator's port
//   o.list_interfaces = [] { return std::vector<LocalInterface>{{"lo", "127.0.0.1"}}; };
//   o.target = "127.0.0.1"; o.port = sim_port;

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/transport/broadcast_collector.hpp"

namespace zarn::client {

inline constexpr std::string_view kBroadcastTarget = "255.255.255.255";
inline constexpr std::uint16_t kDiscoveryPort = 50000;
inline constexpr std::chrono::milliseconds kBroadcastWait{400};

struct LocalInterface {
  std::string name;
  std::string address;  // IPv4, dotted decimal

  friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
};

// Every IPv4 address of the host's interfaces whose first octet is not 127, in listing order.
std::vector<LocalInterface> list_local_interfaces();

// Binds the reply socket to 0.0.0.0:0 and a sending socket to bind_address:0, broadcasts the
// DISCOVER request (naming the reply port) to target:port and gathers what comes back for `wait`.
// Io with the system's text when a socket cannot be set up or the request cannot be sent.
std::expected<std::vector<BroadcastReply>, TransportError> udp_broadcast_discover(const std::string& bind_address,
                                                                                  const std::string& target,
                                                                                  std::uint16_t port,
                                                                                  std::chrono::nanoseconds wait);

struct UdpScanOptions {
  std::function<std::vector<LocalInterface>()> list_interfaces = list_local_interfaces;
  std::string target = std::string(kBroadcastTarget);
  std::uint16_t port = kDiscoveryPort;
  std::chrono::milliseconds wait = kBroadcastWait;
};

// One record per device: the replies of every interface (each on a thread of its own for the one
// window), merged in interface order by serial number preferring the interface on the device's own /24.
std::vector<DiscoveryRecord> udp_scan(const UdpScanOptions& options = {});

}  // namespace zarn::client
