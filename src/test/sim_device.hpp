#pragma once
// A simulated device on a free loopback port, connected through a client manager of the test's own and seen
// through the SDK's device handle, as the resource commands see the device they were given.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <optional>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::cli::test {

struct SimDevice {
  // What the SDK's removal of a device does, so that the next test's device of the same name starts afresh.
  ~SimDevice() {
    if (!device) return;
    sdk::stop_comm_diag_task(device->name());
    sdk::subscription_hub()->unregister_device(device->name());
  }
  std::unique_ptr<sim::Simulator> sim;
  client::DeviceManager manager;
  std::shared_ptr<client::ClientDevice> client;
  std::optional<sdk::Device> device;
};

// `setup` adds the test's own resources before the host reads the capability pages. Each device gets a serial
// number of its own unless one is given: the SDK keeps per-serial state (the comm-diag poll) across connections.
inline std::unique_ptr<SimDevice> connect_sim(sim::DeviceType type, sim::Handedness hand = sim::Handedness::Right,
                                              const std::function<void(sim::DeviceModel&)>& setup = {},
                                              std::string sn = {}) {
  static int next = 5000;
  auto out = std::make_unique<SimDevice>();
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.hand = hand;
  o.identity.sn = sn.empty() ? sim::default_serial(type, hand).substr(0, 4) + std::to_string(++next) : std::move(sn);
  o.heartbeat_grant_ms = 100;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  out->sim = std::move(*s);
  if (setup) setup(out->sim->model());
  client::ConnectOptions opts;
  opts.request_timeout_ms = 2000;
  opts.auto_time_sync_interval = std::nullopt;
  auto dev = out->manager.connect(hand == sim::Handedness::Right ? "right" : "left", out->sim->udp_address(), opts);
  EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
  if (!dev) return nullptr;
  out->client = *dev;
  // The device's own encoding of each resource, as a capability record that names it gives it: the native
  // capability pages have no field for it, so the table is told here what the simulated device stores.
  out->client->update_capability([&](client::DeviceCapability& table) {
    for (auto& row : table.resources) {
      if (auto r = out->sim->model().resource(row.path)) row.format = static_cast<std::uint8_t>(r->encoding);
    }
  });
  out->device = sdk::Device::create(out->client, true);
  return out;
}

}  // namespace zarn::cli::test
