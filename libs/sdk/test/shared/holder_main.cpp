// Another process that holds a simulated ZH2 over UDP loopback and shares it through its bridge.
// Prints "ready <sn>" once the bridge runs; on SIGTERM it stops sharing, prints "stopped" and waits to be
// killed (so that the stop, not its exit, is what the other side sees).
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/sim/simulator.hpp"

using namespace zarn;

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sim::SimOptions o;
  o.heartbeat_grant_ms = 100;
  auto device = sim::Simulator::start(std::move(o));
  if (!device) {
    std::cout << "error: " << device.error().message() << std::endl;
    return 1;
  }
  client::DeviceManager manager;
  client::ConnectOptions c;
  c.auto_time_sync_interval = std::nullopt;
  auto dev = manager.connect("dev", (*device)->udp_address(), c);
  if (!dev) {
    std::cout << "error: " << dev.error().to_string() << std::endl;
    return 1;
  }
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  auto bridge = client::spawn_task(**dev, client::zenoh::bridge_supervisor_task((*dev)->serial_number(), *dev, std::move(rx)));
  std::cout << "ready " << (*dev)->serial_number() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)std::move(tx).send(std::monostate{});
  while (!bridge.is_finished()) usleep(10'000);
  std::cout << "stopped" << std::endl;
  pause();
}
