#pragma once
// A simulated device for the zarn binary to connect to: on a free loopback port, in the test's process.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zarn/sim/simulator.hpp"

namespace zarn::e2e {

inline std::unique_ptr<sim::Simulator> start_sim(sim::DeviceType type, std::string sn = {}) {
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.sn = std::move(sn);
  o.heartbeat_grant_ms = 200;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The arguments that point zarn at the simulator.
inline std::vector<std::string> at(const sim::Simulator& s, std::vector<std::string> args) {
  args.push_back("--address");
  args.push_back(s.udp_address());
  return args;
}

}  // namespace zarn::e2e
