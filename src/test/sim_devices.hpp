#pragma once
// Front-end tests against simulated devices: an SDK manager of its own whose scan is the real UDP discovery
// aimed at each simulator on loopback (nothing is broadcast), behind the front end's device manager.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/sdk_manager.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sim/loopback_scan.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"

namespace zarn::cli::test {

struct SimDevices {
  explicit SimDevices(std::vector<sim::Simulator*> sims)
      : sdk(sdk::SdkManagerOptions{.client = &client,
                                   .scan = sim::loopback_scan(std::move(sims)),
                                   .telemetry = std::make_shared<sdk::RecordedConnectionTelemetry>(),
                                   .shared_routes = nullptr,
                                   .users = nullptr,
                                   .background = nullptr}),
        manager(sdk) {}

  client::DeviceManager client;
  sdk::SdkManager sdk;
  device::SdkDeviceManager manager;
};

// A simulator of the given serial number and type with a discovery port, for the loopback scan. It grants 1 s
// heartbeats (see test_grants.hpp).
inline std::unique_ptr<sim::Simulator> start_simulator(std::string sn, sim::DeviceType type) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  o.identity.type = type;
  o.discovery_port = 0;
  o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
  auto s = sim::Simulator::start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

}  // namespace zarn::cli::test
