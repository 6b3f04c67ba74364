#pragma once
// A simulated device for the zarn binary to connect to: on a free loopback port, in the test's process.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"

namespace zarn::e2e {

using sim::test::kShortGrantMs;

// The device grants 1 s heartbeats by default (see test_grants.hpp).
inline std::unique_ptr<sim::Simulator> start_sim(sim::DeviceType type, std::string sn = {},
                                                  std::uint16_t heartbeat_grant_ms = sim::test::kSteadyGrantMs) {
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.sn = std::move(sn);
  o.heartbeat_grant_ms = heartbeat_grant_ms;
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
