#pragma once
// The SDK manager against simulated devices on loopback: a manager of its own over a client manager of its own,
// its scan the real UDP discovery aimed at each simulator's discovery port, its telemetry recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sim/loopback_scan.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"

namespace zarn::sdk::test {

using namespace std::chrono_literals;

using sim::test::kShortGrantMs;
using sim::test::kSteadyGrantMs;

// `heartbeat_grant_ms` is what HELLO grants (see test_grants.hpp); none grants what the host asks (quick() asks
// for 100 ms).
inline std::unique_ptr<sim::Simulator> start_sim(std::string sn, sim::DeviceType type = sim::DeviceType::Zh2,
                                                  const std::function<void(sim::DeviceModel&)>& setup = {},
                                                  std::optional<std::uint16_t> heartbeat_grant_ms = kSteadyGrantMs) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  o.identity.type = type;
  o.discovery_port = 0;
  o.heartbeat_grant_ms = heartbeat_grant_ms;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (s && setup) setup((*s)->model());
  return s ? std::move(*s) : nullptr;
}

using sim::loopback_scan;

struct ManagerUnderTest {
  explicit ManagerUnderTest(std::vector<sim::Simulator*> sims)
      : telemetry(std::make_shared<RecordedConnectionTelemetry>()),
        manager(std::make_unique<SdkManager>(SdkManagerOptions{.client = &client,
                                                               .scan = loopback_scan(std::move(sims)),
                                                               .telemetry = telemetry,
                                                               .shared_routes = nullptr,
                                                               .users = nullptr,
                                                               .background = nullptr})) {}
  ~ManagerUnderTest() {
    for (const auto& name : manager->registered_names()) (void)manager->disconnect(name);
  }

  client::DeviceManager client;
  std::shared_ptr<RecordedConnectionTelemetry> telemetry;
  std::unique_ptr<SdkManager> manager;
};

// Quick requests: a failing one gives up within a second.
inline SdkConnectOptions quick() {
  SdkConnectOptions o;
  o.timing_base_ms = 250;
  o.auto_time_sync_interval_ms = std::nullopt;
  o.zenoh_lease_step_ms = 100;
  return o;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace zarn::sdk::test
