// A second program with its own SDK manager: it finds a device by serial number through UDP discovery on one
// loopback address and port (argument 1, "HOST:PORT"), connects to it (argument 2), says which role it took ("role ..."), reads
// "sim/counter" ("value <hex>") and holds the connection until SIGTERM.
#include <signal.h>

#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <string>

#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

using namespace zarn;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cout << "error: usage: zarn_zenoh_attach_peer DISCOVERY_HOST:PORT SN" << std::endl;
    return 2;
  }
  const std::string_view at = argv[1];
  const std::string host(at.substr(0, at.rfind(':')));
  std::uint16_t port = 0;
  const std::string_view port_text = at.substr(at.rfind(':') + 1);
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  rt::log::Capture cap;
  client::DeviceManager client;
  sdk::SdkManager manager(sdk::SdkManagerOptions{
      .client = &client,
      .scan = [host, port] {
        client::UdpScanOptions o;
        o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
        o.target = host;
        o.port = port;
        o.wait = std::chrono::milliseconds(200);
        return client::udp_scan(o);
      },
      .telemetry = nullptr,
      .shared_routes = nullptr,
      .users = nullptr,
      .background = nullptr});
  sdk::SdkConnectOptions o;
  o.auto_time_sync_interval_ms = std::nullopt;
  auto dev = manager.connect_target(sdk::ConnectTarget::by_sn(argv[2]), "peer", o);
  if (!dev) {
    std::cout << "error: " << dev.error().to_string() << std::endl;
    return 1;
  }
  for (const char* role : {"client-attach role", "router role"}) {
    if (cap.contains(rt::log::Level::Info, "zarn_client::manager", std::string("Device connect: ") + role)) {
      std::cout << "role " << role << std::endl;
    }
  }
  auto value = client::get_raw(*dev->client_device(), "sim/counter");
  if (!value) {
    std::cout << "error: " << value.error().to_string() << std::endl;
    return 1;
  }
  std::string hex;
  for (auto b : *value) hex += fmt::format("{:02x}", b);
  std::cout << "value " << hex << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)manager.disconnect("peer");
  std::cout << "stopped" << std::endl;
  return 0;
}
