#pragma once
// The host's UDP discovery pointed at simulators on loopback, one after another: what tests give the SDK
// manager as its scan, so no broadcast leaves the machine. Header-only, for tests that link zarn_client.

#include <chrono>
#include <functional>
#include <vector>

#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

// The records of the given simulators' discovery ports, in their order.
inline std::function<std::vector<client::DiscoveryRecord>()> loopback_scan(std::vector<Simulator*> sims) {
  return [sims] {
    std::vector<client::DiscoveryRecord> out;
    for (auto* s : sims) {
      client::UdpScanOptions o;
      o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
      o.target = "127.0.0.1";
      o.port = *s->discovery_port();
      o.wait = std::chrono::milliseconds(200);
      auto found = client::udp_scan(o);
      out.insert(out.end(), found.begin(), found.end());
    }
    return out;
  };
}

}  // namespace zarn::sim
