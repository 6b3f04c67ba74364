#pragma once
// A simulated device on a free loopback port, connected through a client manager of the test's own and seen
// through the SDK's device handle, as the resource commands see the device they were given.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "commands/device_lists.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::cli::test {

struct SimDevice {
  ~SimDevice() {
    if (device) sdk::subscription_hub()->unregister_device(device->name());
  }
  std::unique_ptr<sim::Simulator> sim;
  client::DeviceManager manager;
  std::shared_ptr<client::ClientDevice> client;
  std::optional<sdk::Device> device;
};

// `setup` adds the test's own resources before the host reads the capability pages.
inline std::unique_ptr<SimDevice> connect_sim(sim::DeviceType type, sim::Handedness hand = sim::Handedness::Right,
                                              const std::function<void(sim::DeviceModel&)>& setup = {}) {
  auto out = std::make_unique<SimDevice>();
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.hand = hand;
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
  cli::ensure_hub_registration(*out->device);
  return out;
}

}  // namespace zarn::cli::test
