// A device reached through another process's bridge against the same operations on a device held directly, in one
// run on loopback. Two simulated hands in this process: A is held by a child process (this program again, as
// "--holder"), which shares it; B is held directly by this process. Every scan asks only A's discovery port.
//
//   (a) get_raw of "sim/counter": through the holder's bridge against directly from B, with the ratio;
//   (b) "sim/ticks" at 1 kHz for N seconds (default 10): through the bridge against directly from B: frames
//       received and lost, gaps, duplicates, receive delay above the fastest frame, and this reader's CPU (the
//       process's, which in both windows also carries the one simulator that is streaming).
//
//   bench/shared_device_bench [seconds]
//
// Exits 1 when the shared road loses or repeats a frame of (b).
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/client/discovery/udp_scan.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sim/simulator.hpp"

using namespace zarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kGets = 1000;

std::function<std::vector<client::DiscoveryRecord>()> loopback_scan(std::uint16_t port) {
  return [port] {
    client::UdpScanOptions o;
    o.list_interfaces = [] { return std::vector<client::LocalInterface>{{"lo", "127.0.0.1"}}; };
    o.target = "127.0.0.1";
    o.port = port;
    o.wait = 300ms;
    return client::udp_scan(o);
  };
}

sdk::SdkManagerOptions manager_options(client::DeviceManager& client, std::uint16_t discovery_port) {
  return sdk::SdkManagerOptions{.client = &client,
                                .scan = loopback_scan(discovery_port),
                                .telemetry = nullptr,
                                .shared_routes = nullptr,
                                .users = nullptr,
                                .background = nullptr};
}

// The child: holds the device, says "ready" once its bridge's token is up, and lets go on SIGTERM.
int run_holder(const std::string& sn, std::uint16_t discovery_port) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  client::DeviceManager client;
  sdk::SdkManager manager(manager_options(client, discovery_port));
  auto device = manager.connect_target(sdk::ConnectTarget::by_sn(sn), "holder", std::nullopt);
  if (!device) {
    std::printf("error: %s\n", device.error().to_string().c_str());
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    auto session = client::zenoh::shared_zenoh_session();
    if (session) {
      auto replies = session->liveliness_get(client::zenoh::alive_key_expr(client::zenoh::sanitize_key_segment(sn)));
      if (replies && replies->blocking_recv()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (void)manager.disconnect("holder");
  return 0;
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out) std::fclose(out);
  }
};

bool start_holder(Child& child, const std::string& sn, std::uint16_t discovery_port) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string port = std::to_string(discovery_port);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), const_cast<char*>("--holder"), const_cast<char*>(sn.c_str()), port.data(),
                          nullptr};
  const int r = posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (r != 0) {
    child.pid = -1;
    ::close(fds[0]);
    return false;
  }
  child.out = ::fdopen(fds[0], "r");
  char line[256];
  while (std::fgets(line, sizeof line, child.out) != nullptr) {
    if (std::string(line) == "ready\n") return true;
    std::fprintf(stderr, "holder: %s", line);
  }
  return false;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct GetFigures {
  double median_us = 0, p99_us = 0, mean_us = 0;
  int failed = 0;
};

GetFigures time_gets(const client::ClientDevice& device) {
  for (int i = 0; i < 50; ++i) (void)client::get_raw(device, "sim/counter");
  std::vector<double> us;
  GetFigures f;
  for (int i = 0; i < kGets; ++i) {
    const auto t0 = Clock::now();
    auto r = client::get_raw(device, "sim/counter");
    const auto t1 = Clock::now();
    if (!r) {
      ++f.failed;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  f.median_us = percentile(us, 0.5);
  f.p99_us = percentile(us, 0.99);
  for (double u : us) f.mean_us += u / static_cast<double>(us.size());
  return f;
}

struct StreamFigures {
  std::size_t received = 0, lost = 0, gaps = 0, duplicates = 0;
  std::uint32_t first = 0, last = 0;
  double delay_p50_ms = 0, delay_p99_ms = 0, delay_max_ms = 0;
  double cpu_s = 0, wall_s = 0;
  std::string ended;  // the error that ended the stream early, if any
};

// Every frame of the 1 kHz stream for `seconds`. The delay of a frame is how much later than the device's schedule
// it came, above the fastest frame's.
StreamFigures take_ticks(const std::shared_ptr<client::ClientDevice>& device, std::chrono::seconds seconds) {
  StreamFigures f;
  auto stream = client::subscribe_raw(device, "sim/ticks");
  if (!stream) {
    f.ended = stream.error().to_string();
    return f;
  }
  std::vector<std::pair<std::uint32_t, Clock::time_point>> got;
  got.reserve(static_cast<std::size_t>(seconds.count()) * 1100);
  const double cpu0 = process_cpu_seconds();
  const auto start = Clock::now();
  const auto until = start + seconds;
  while (Clock::now() < until) {
    auto m = stream->blocking_recv();
    const auto at = Clock::now();
    if (!m) {
      if (m.error().kind == client::ClientError::Kind::Lagged) continue;
      f.ended = m.error().to_string();
      break;
    }
    const std::vector<std::uint8_t>& payload = **m;
    core::PostcardReader r{std::span<const std::uint8_t>(payload)};
    std::uint32_t v = 0;
    if (r.get_u32(v)) got.emplace_back(v, at);
  }
  f.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu_s = process_cpu_seconds() - cpu0;
  f.received = got.size();
  if (got.empty()) return f;
  f.first = got.front().first;
  f.last = got.back().first;
  // The device's own schedule, fitted (least squares) to arrival time against value: a loaded simulator sends a
  // little slower than 1 kHz, and that drift is not delay.
  std::vector<double> x, y;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i > 0 && got[i].first <= got[i - 1].first) ++f.duplicates;
    if (i > 0 && got[i].first > got[i - 1].first + 1) {
      ++f.gaps;
      f.lost += got[i].first - got[i - 1].first - 1;
    }
    x.push_back(static_cast<double>(got[i].first - got.front().first));
    y.push_back(std::chrono::duration<double, std::milli>(got[i].second - got.front().second).count());
  }
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i] / static_cast<double>(x.size());
    my += y[i] / static_cast<double>(y.size());
  }
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  const double slope = sxx > 0 ? sxy / sxx : 1.0;
  std::vector<double> delay;
  for (std::size_t i = 0; i < x.size(); ++i) delay.push_back(y[i] - (my + slope * (x[i] - mx)));
  const double fastest = *std::min_element(delay.begin(), delay.end());
  for (double& d : delay) d -= fastest;
  f.delay_p50_ms = percentile(delay, 0.5);
  f.delay_p99_ms = percentile(delay, 0.99);
  f.delay_max_ms = *std::max_element(delay.begin(), delay.end());
  return f;
}

void print_stream(const char* road, const StreamFigures& f) {
  std::printf("  %-7s received %zu (values %u..%u), lost %zu, gaps %zu, duplicates %zu%s%s\n", road, f.received,
              f.first, f.last, f.lost, f.gaps, f.duplicates, f.ended.empty() ? "" : ", ended: ", f.ended.c_str());
  std::printf("  %-7s delay above the fastest frame: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", road, f.delay_p50_ms,
              f.delay_p99_ms, f.delay_max_ms);
  std::printf("  %-7s reader CPU %.3f s in %.1f s wall: %.1f%% of one core, %.1f us per frame\n", road, f.cpu_s,
              f.wall_s, 100 * f.cpu_s / f.wall_s, f.received ? 1e6 * f.cpu_s / static_cast<double>(f.received) : 0);
}

std::unique_ptr<sim::Simulator> start_sim(std::string sn, bool discovery) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Zh2;
  o.identity.sn = std::move(sn);
  if (discovery) o.discovery_port = 0;
  auto s = sim::Simulator::start(std::move(o));
  if (!s) {
    std::fprintf(stderr, "simulator: %s\n", s.error().message().c_str());
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--holder") {
    return run_holder(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
  }
  const auto seconds = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 10);
  rt::log::set_default_level(rt::log::Level::Warn);

  auto shared = start_sim("ZH2K0901", true);
  auto direct = start_sim("ZH2K0902", false);
  if (!shared || !direct) return 1;
  Child holder;
  if (!start_holder(holder, "ZH2K0901", *shared->discovery_port())) {
    std::fprintf(stderr, "the holder did not start\n");
    return 1;
  }

  client::DeviceManager client;
  sdk::SdkManager manager(manager_options(client, *shared->discovery_port()));
  auto via_bridge = manager.connect_target(sdk::ConnectTarget::by_sn("ZH2K0901"), "shared", std::nullopt);
  auto held = manager.connect_target(sdk::ConnectTarget::by_address(direct->udp_address()), "direct", std::nullopt);
  if (!via_bridge || !held) {
    std::fprintf(stderr, "connect failed: %s\n",
                 (!via_bridge ? via_bridge.error() : held.error()).to_string().c_str());
    return 1;
  }
  if (via_bridge->client_device()->endpoint().transport != client::DeviceTransport::Zenoh) {
    std::fprintf(stderr, "the shared device was not reached through the bridge\n");
    return 1;
  }

  std::printf("(a) get_raw sim/counter, %d calls each\n", kGets);
  const GetFigures gb = time_gets(*via_bridge->client_device());
  const GetFigures gd = time_gets(*held->client_device());
  std::printf("  bridge  median %.1f us, p99 %.1f us, mean %.1f us, failed %d\n", gb.median_us, gb.p99_us, gb.mean_us,
              gb.failed);
  std::printf("  direct  median %.1f us, p99 %.1f us, mean %.1f us, failed %d\n", gd.median_us, gd.p99_us, gd.mean_us,
              gd.failed);
  std::printf("  bridge / direct: median %.2fx, mean %.2fx\n", gb.median_us / gd.median_us, gb.mean_us / gd.mean_us);

  std::printf("(b) sim/ticks at 1 kHz for %llds each\n", static_cast<long long>(seconds.count()));
  const StreamFigures sb = take_ticks(via_bridge->client_device(), seconds);
  const StreamFigures sd = take_ticks(held->client_device(), seconds);
  print_stream("bridge", sb);
  print_stream("direct", sd);
  const auto per_frame = [](const StreamFigures& f) {
    return f.received ? f.cpu_s / static_cast<double>(f.received) : 0.0;
  };
  std::printf("  bridge / direct: frames %.3fx, CPU per frame %.2fx, p50 delay %+.3f ms, p99 delay %+.3f ms\n",
              static_cast<double>(sb.received) / static_cast<double>(std::max<std::size_t>(sd.received, 1)),
              per_frame(sb) / std::max(per_frame(sd), 1e-12), sb.delay_p50_ms - sd.delay_p50_ms,
              sb.delay_p99_ms - sd.delay_p99_ms);

  (void)manager.disconnect("shared");
  (void)manager.disconnect("direct");
  const bool sound = sb.received > 0 && sb.lost == 0 && sb.duplicates == 0 && sb.ended.empty();
  std::printf("shared road %s\n", sound ? "lost and repeated nothing" : "FAILED: lost, repeated or ended early");
  return sound ? 0 : 1;
}
