#pragma once
// Front-end tests against simulated devices: an SDK manager of its own whose scan is the real UDP discovery
// aimed at each simulator on loopback (nothing is broadcast), behind the front end's device manager.

#include <memory>
#include <string>
#include <vector>

#include "device/sdk_manager.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sim/loopback_scan.hpp"
#include "zarn/sim/simulator.hpp"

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

}  // namespace zarn::cli::test
