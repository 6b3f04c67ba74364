// share_peer: one process that uses a shared device through the SDK manager, as zarn does. It finds the device
// by serial number with a UDP discovery of only the addresses it is given (never a broadcast), connects by serial
// under the name "cli", subscribes to "sim/ticks" and subscribes again whenever its connection is replaced (a
// takeover, or a re-attachment through a new holder's bridge). It holds the connection until SIGINT or SIGTERM.
//
//   share_peer SN [--discovery IP:PORT]... [--attach-only]     (default discovery: 127.0.0.1:50000)
//
// Standard output, one line each, flushed: "connected <transport>", "value <n>", "stream ended: <error>",
// "resubscribed <transport>", "event connected <alias> <transport>", "event disconnected <alias> <reason>",
// "stopped". The SDK's records go to standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

using namespace zarn;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kName = "cli";

std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Discovery {
  std::string ip;
  std::uint16_t port = 0;
};

std::optional<Discovery> parse_discovery(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Discovery d{std::string(text.substr(0, colon)), 0};
  const auto port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), d.port);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return d;
}

// This host's address on the route to ip (a connected UDP socket sends nothing).
std::string local_address_for(const std::string& ip) {
  std::string out = "127.0.0.1";
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (fd >= 0 && ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) == 0 &&
        ::inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text) != nullptr) {
      out = text;
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// Asks each address alone, from this host's address on the route to it.
std::vector<client::DiscoveryRecord> scan(const std::vector<Discovery>& where) {
  std::vector<client::DiscoveryRecord> found;
  for (const auto& d : where) {
    client::UdpScanOptions o;
    o.list_interfaces = [from = local_address_for(d.ip)] {
      return std::vector<client::LocalInterface>{{"scan", from}};
    };
    o.target = d.ip;
    o.port = d.port;
    o.wait = 300ms;
    for (auto& r : client::udp_scan(o)) found.push_back(std::move(r));
  }
  return found;
}

std::string transport_of(const sdk::Device& device) {
  return std::string(client::to_string(device.client_device()->endpoint().transport));
}

// Subscribes to the ticks of whatever device the name holds now, and again after each replacement.
void follow_ticks(sdk::SdkManager& manager, const std::atomic<bool>& stopping) {
  std::shared_ptr<client::ClientDevice> last;
  while (!stopping) {
    auto device = manager.registered(kName);
    if (!device || device->client_device() == last) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    auto ticks = client::subscribe_raw(device->client_device(), "sim/ticks");
    if (!ticks) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (last) say("resubscribed " + transport_of(*device));
    last = device->client_device();
    for (;;) {
      auto m = ticks->blocking_recv();
      if (!m) {
        if (m.error().kind == client::ClientError::Kind::Lagged) continue;
        say("stream ended: " + m.error().to_string());
        break;
      }
      const std::vector<std::uint8_t>& payload = **m;
      core::PostcardReader r{std::span<const std::uint8_t>(payload)};
      std::uint32_t value = 0;
      if (r.get_u32(value)) say("value " + std::to_string(value));
    }
  }
}

void print_events(rt::broadcast::Receiver<client::ConnectionEvent> events) {
  for (;;) {
    auto e = events.blocking_recv();
    if (!e) {
      if (e.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      return;
    }
    if (e->kind == client::ConnectionEvent::Kind::Connected) {
      say("event connected " + e->alias + " " + std::string(client::to_string(e->transport)));
    } else {
      say("event disconnected " + e->alias + " " + std::string(client::debug_name(e->reason)));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0].starts_with("-")) {
    std::fputs("usage: share_peer SN [--discovery IP:PORT]... [--attach-only]\n", stderr);
    return 2;
  }
  const std::string sn(args[0]);
  std::vector<Discovery> where;
  bool attach_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--attach-only") {
      attach_only = true;
    } else if (args[i] == "--discovery" && i + 1 < args.size()) {
      auto d = parse_discovery(args[++i]);
      if (!d) {
        std::fprintf(stderr, "share_peer: '%s' is not IP:PORT\n", std::string(args[i]).c_str());
        return 2;
      }
      where.push_back(*d);
    } else {
      std::fprintf(stderr, "share_peer: unknown argument '%s'\n", std::string(args[i]).c_str());
      return 2;
    }
  }
  if (where.empty()) where.push_back({"127.0.0.1", 50000});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  client::DeviceManager client;
  sdk::SdkManager manager(sdk::SdkManagerOptions{.client = &client,
                                                 .scan = [where] { return scan(where); },
                                                 .telemetry = nullptr,
                                                 .shared_routes = nullptr,
                                                 .users = nullptr,
                                                 .background = nullptr});
  std::thread events(print_events, manager.subscribe_manager_events());
  events.detach();

  std::optional<sdk::SdkConnectOptions> options;
  if (attach_only) {
    options.emplace();
    options->attach_only = true;
  }
  auto device = manager.connect_target(sdk::ConnectTarget::by_sn(sn), kName, options);
  if (!device) {
    say("error: " + device.error().to_string());
    return 1;
  }
  say("connected " + transport_of(*device));

  std::atomic<bool> stopping{false};
  std::thread ticks([&] { follow_ticks(manager, stopping); });
  int sig = 0;
  sigwait(&set, &sig);
  stopping = true;
  (void)manager.disconnect(kName);
  ticks.join();
  say("stopped");
  return 0;
}
