#pragma once
// The host's UDP discovery pointed at simulators on loopback, one after another: what tests give the SDK
// manager as its scan, so no broadcast leaves the machine. Header-only, for tests that link zarn_client.

#include <chrono>
#include <functional>
#include <vector>

#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

// Frames the simulator had taken on its discovery link by `by`.
inline std::size_t discovery_frames_taken(const Simulator& s, std::chrono::steady_clock::time_point by) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.link == LinkKind::Discovery && f.at <= by;
  return n;
}

// The records of the given simulators' discovery ports, in their order. A simulator that gave no record and had
// not even taken the request well before the window closed is slow (a loaded machine), not silent: it is asked
// again, a few times at most, so that one that never answers costs little.
inline std::function<std::vector<client::DiscoveryRecord>()> loopback_scan(std::vector<Simulator*> sims) {
  return [sims] {
    using Clock = std::chrono::steady_clock;
    std::vector<client::DiscoveryRecord> out;
    for (auto* s : sims) {
      client::UdpScanOptions o;
      o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
      o.target = s->bind_address() == "0.0.0.0" ? "127.0.0.1" : s->bind_address();
      o.port = *s->discovery_port();
      o.wait = std::chrono::milliseconds(200);
      for (int attempt = 1;; ++attempt) {
        const std::size_t before = discovery_frames_taken(*s, Clock::time_point::max());
        auto found = client::udp_scan(o);
        const auto taken_in_time = discovery_frames_taken(*s, Clock::now() - std::chrono::milliseconds(50)) > before;
        if (!found.empty() || taken_in_time || attempt == 5) {
          out.insert(out.end(), found.begin(), found.end());
          break;
        }
      }
    }
    return out;
  };
}

}  // namespace zarn::sim
