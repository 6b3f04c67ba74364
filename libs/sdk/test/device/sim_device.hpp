#pragma once
// A simulated device on a free loopback port, connected through a client manager of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sdk::test {

struct SimDevice {
  std::unique_ptr<sim::Simulator> sim;
  client::DeviceManager manager;
  std::shared_ptr<client::ClientDevice> client;
};

// `sn` keeps the process-wide registries (comm-diag slots, stream statistics) of one test apart from another's.
// `setup` changes the model before the host connects, so that the capability table holds what it adds.
inline std::unique_ptr<SimDevice> connect_sim(sim::DeviceType type, std::string sn,
                                              const std::function<void(sim::DeviceModel&)>& setup = {}) {
  auto out = std::make_unique<SimDevice>();
  sim::SimOptions o;
  o.identity.type = type;
  o.identity.sn = std::move(sn);
  o.heartbeat_grant_ms = 100;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  out->sim = std::move(*s);
  if (setup) setup(out->sim->model());
  client::ConnectOptions opts;
  opts.request_timeout_ms = 1000;
  opts.auto_time_sync_interval = std::nullopt;
  auto dev = out->manager.connect("dev", out->sim->udp_address(), opts);
  EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
  if (!dev) return nullptr;
  out->client = *dev;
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

}  // namespace zarn::sdk::test
