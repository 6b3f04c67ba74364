#pragma once
// A simulated device on a free loopback port, connected through a client manager of the test's own and, when
// asked, seen through the SDK's device handle as the commands see the device they were given. Header-only, for
// tests that link zarn_sdk and GoogleTest.
//
//   auto d = sim::test::connect_sim(sim::DeviceType::Zh2, {.sn = "ZH2K0001"});   // d->sim, d->client
//   auto c = sim::test::connect_sim_device(sim::DeviceType::Glove);              // and d->device

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"

namespace zarn::sim::test {

struct SimDevice {
  // What the SDK's removal of a device does, so that the next test's device of the same name starts afresh.
  ~SimDevice() {
    if (!device) return;
    sdk::stop_comm_diag_task(device->name());
    sdk::subscription_hub()->unregister_device(device->name());
  }
  std::unique_ptr<Simulator> sim;
  client::DeviceManager manager;
  std::shared_ptr<client::ClientDevice> client;
  std::optional<sdk::Device> device;  // connect_sim_device's
};

struct SimDeviceOptions {
  Handedness hand = Handedness::Right;
  // Each device gets a serial number of its own unless one is given: the SDK keeps per-serial state (the
  // comm-diag poll, stream statistics) across connections.
  std::string sn = {};
  // Changes the model before the host reads the capability pages, so that the table holds what it adds.
  std::function<void(DeviceModel&)> setup = {};
  // The same with the whole simulator, for what is fitted to it (its firmware side).
  std::function<void(Simulator&)> fit = {};
  // What HELLO grants (see test_grants.hpp); none grants the host's own period.
  std::optional<std::uint16_t> heartbeat_grant_ms = kSteadyGrantMs;
};

// Connected under the alias "right" or "left", as the hand.
inline std::unique_ptr<SimDevice> connect_sim(DeviceType type, SimDeviceOptions o = {}) {
  static int next = 5000;
  auto out = std::make_unique<SimDevice>();
  SimOptions so;
  so.identity.type = type;
  so.identity.hand = o.hand;
  so.identity.sn = o.sn.empty() ? default_serial(type, o.hand).substr(0, 4) + std::to_string(++next) : o.sn;
  so.heartbeat_grant_ms = o.heartbeat_grant_ms;
  auto s = Simulator::start(std::move(so));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  out->sim = std::move(*s);
  if (o.setup) o.setup(out->sim->model());
  if (o.fit) o.fit(*out->sim);
  client::ConnectOptions opts;
  opts.request_timeout_ms = 2000;
  opts.auto_time_sync_interval = std::nullopt;
  auto dev = out->manager.connect(o.hand == Handedness::Right ? "right" : "left", out->sim->udp_address(), opts);
  EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
  if (!dev) return nullptr;
  out->client = *dev;
  return out;
}

// With the SDK's device handle. The device's own encoding of each resource goes into the capability table, as a
// capability record that names it gives it: the native capability pages have no field for it.
inline std::unique_ptr<SimDevice> connect_sim_device(DeviceType type, SimDeviceOptions o = {}) {
  auto out = connect_sim(type, std::move(o));
  if (!out) return nullptr;
  out->client->update_capability([&](client::DeviceCapability& table) {
    for (auto& row : table.resources) {
      if (auto r = out->sim->model().resource(row.path)) row.format = static_cast<std::uint8_t>(r->encoding);
    }
  });
  out->device = sdk::Device::create(out->client, true);
  return out;
}

// Polls `done` every 10 ms until it holds or the (generous) time limit passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace zarn::sim::test
