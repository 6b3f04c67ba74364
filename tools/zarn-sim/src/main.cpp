// zarn-sim: a simulated ZG1 glove or ZH1/ZH2 hand for tests and for trying zarn by hand.
// It prints where it listens ("udp 127.0.0.1:PORT", "discovery ...", "pty /dev/pts/N"), then "ready",
// and runs until SIGINT/SIGTERM or until it disconnects; standard input takes control commands (control.hpp).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "control.hpp"
#include "zarn/sim/simulator.hpp"

namespace {

using zarn::sim::SimOptions;

struct Cli {
  std::string type = "zh2";
  std::string hand = "right";
  std::string firmware = "2.8.0";
  std::string hardware = "1.0.0";
  std::uint16_t port = 0;
  bool no_udp = false;
  std::optional<std::uint16_t> discovery_port;
  std::optional<std::uint16_t> data_port;
  std::optional<std::uint16_t> heartbeat_ms;
  std::optional<unsigned> timeout_count;
  std::int64_t clock_skew_us = 0;
  std::string frame_log;
  std::vector<std::string> rules;
  std::optional<std::uint32_t> disconnect_after;
  bool no_expiry = false;
  bool no_cache = false;
};

// Builds the options from the parsed command line; the error names the bad value.
std::expected<SimOptions, std::string> to_options(const Cli& c, SimOptions o) {
  auto type = zarn::sim::parse_device_type(c.type);
  if (!type) return std::unexpected("--type: expected zg1, zh1 or zh2, got '" + c.type + "'");
  auto hand = zarn::sim::parse_handedness(c.hand);
  if (!hand) return std::unexpected("--hand: expected left or right, got '" + c.hand + "'");
  auto fw = zarn::sim::parse_version(c.firmware);
  if (!fw) return std::unexpected("--firmware: expected MAJOR.MINOR.PATCH, got '" + c.firmware + "'");
  auto hw = zarn::sim::parse_version(c.hardware);
  if (!hw) return std::unexpected("--hardware: expected MAJOR.MINOR.PATCH, got '" + c.hardware + "'");
  o.identity.type = *type;
  o.identity.hand = *hand;
  o.identity.firmware = *fw;
  o.identity.hardware = *hw;
  o.identity.data_port = c.data_port;
  o.udp_port = c.no_udp ? std::nullopt : std::optional(c.port);
  o.discovery_port = c.discovery_port;
  o.heartbeat_grant_ms = c.heartbeat_ms;
  if (c.timeout_count) {
    if (*c.timeout_count > 255) return std::unexpected("--timeout-count: at most 255");
    o.timeout_count_grant = static_cast<std::uint8_t>(*c.timeout_count);
  }
  o.expire_sessions = !c.no_expiry;
  o.faults.reply_cache = !c.no_cache;
  o.faults.disconnect_after = c.disconnect_after;
  for (const auto& text : c.rules) {
    auto rule = zarn::sim::parse_reply_rule(text);
    if (!rule) return std::unexpected("--fault: " + rule.error());
    o.faults.rules.push_back(std::move(*rule));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zarn-sim: a simulated zarn device (ZG1 glove, ZH1 or ZH2 hand) on loopback"};
  Cli c;
  SimOptions o;
  app.add_option("--type", c.type, "Device type: zg1, zh1 or zh2")->capture_default_str();
  app.add_option("--sn", o.identity.sn, "Serial number (at most 16 bytes; default from type and hand)");
  app.add_option("--hand", c.hand, "Handedness: left or right")->capture_default_str();
  app.add_option("--firmware", c.firmware, "Firmware version MAJOR.MINOR.PATCH")->capture_default_str();
  app.add_option("--hardware", c.hardware, "Hardware version MAJOR.MINOR.PATCH")->capture_default_str();
  app.add_option("--bind", o.bind_address, "IPv4 address the UDP sockets bind to")->capture_default_str();
  app.add_option("--port", c.port, "UDP session port (0: any free port)")->capture_default_str();
  app.add_flag("--no-udp", c.no_udp, "No UDP session socket");
  app.add_flag("--pty", o.pty, "Open a pseudo-terminal standing in for a USB serial port");
  app.add_option("--discovery-port", c.discovery_port, "Open the UDP discovery socket on this port (0: any free port)");
  app.add_option("--data-port", c.data_port, "Data port announced in DISCOVER replies (default: the UDP port)");
  app.add_option("--heartbeat-ms", c.heartbeat_ms, "Heartbeat interval HELLO grants (default: as requested)");
  app.add_option("--timeout-count", c.timeout_count, "Time-out count HELLO grants (default: as requested)");
  app.add_option("--session-id", o.first_session_id, "First session id")->capture_default_str();
  app.add_flag("--no-session-expiry", c.no_expiry, "Keep a session however long the host is quiet");
  app.add_option("--clock-skew-us", c.clock_skew_us, "Device clock skew in microseconds");
  app.add_option("--frame-log", c.frame_log, "Append one line per received frame to this file");
  app.add_flag("--silent", o.faults.silent, "Answer nothing");
  app.add_flag("--no-reply-cache", c.no_cache, "Answer retransmitted requests afresh");
  app.add_option("--disconnect-after", c.disconnect_after, "Disconnect after this many replies");
  app.add_option("--fault", c.rules, "A reply rule, e.g. type=hello,nth=1,drop (repeatable)");
  CLI11_PARSE(app, argc, argv);

  auto options = to_options(c, std::move(o));
  if (!options) {
    std::cerr << "zarn-sim: error: " << options.error() << "\n";
    return 2;
  }
  std::FILE* frame_log = nullptr;
  if (!c.frame_log.empty()) {
    frame_log = std::fopen(c.frame_log.c_str(), "a");
    if (frame_log == nullptr) {
      std::perror(("zarn-sim: error: " + c.frame_log).c_str());
      return 1;
    }
    options->on_frame = [frame_log](const zarn::sim::ReceivedFrame& f) {
      std::fprintf(frame_log, "%s\n", zarn::sim::format_received(f).c_str());
      std::fflush(frame_log);
    };
  }

  // Signals are taken through a descriptor; blocked before the device thread starts, so it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  const std::string bind = options->bind_address;
  auto sim = zarn::sim::Simulator::start(std::move(*options));
  if (!sim) {
    std::cerr << "zarn-sim: error: " << sim.error().message() << "\n";
    return 1;
  }
  auto& device = **sim;
  device.model().set_clock_skew_us(c.clock_skew_us);
  const auto id = device.model().identity();
  std::cout << "device " << zarn::sim::to_string(id.type) << " " << id.sn << "\n";
  if (device.udp_port()) std::cout << "udp " << device.udp_address() << "\n";
  if (auto p = device.discovery_port()) std::cout << "discovery " << bind << ":" << *p << "\n";
  if (auto p = device.pty_path()) std::cout << "pty " << *p << "\n";
  std::cout << "ready" << std::endl;

  std::string pending;
  bool stdin_open = true;
  while (!device.disconnected()) {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;  // no more commands; keep serving
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        if (!line.empty()) std::cout << zarn::sim::run_control_command(device, line) << std::endl;
      }
    }
  }
  if (device.disconnected()) std::cout << "disconnected" << std::endl;
  device.stop();
  if (frame_log != nullptr) std::fclose(frame_log);
  return 0;
}
