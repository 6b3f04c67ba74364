#pragma once
// What the session tests share: a simulator on loopback (and its pty), connections to it over either
// link, and a look at what the process holds (threads, descriptors).

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <fstream>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/client/device/protocol_connection.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The log target of the session.
inline constexpr const char* kDevice = "zarn_client::device";

enum class Link { Udp, Serial };
inline std::string to_string(Link l) { return l == Link::Udp ? "Udp" : "Serial"; }

using sim::test::kShortGrantMs;

// A device with the one link under test. It grants 1 s heartbeats unless the options ask otherwise
// (see test_grants.hpp): a test of the heartbeat itself asks for kShortGrantMs.
inline std::unique_ptr<sim::Simulator> start_sim(Link link, sim::SimOptions o = {}) {
  if (!o.heartbeat_grant_ms) o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
  if (link == Link::Serial) {
    o.udp_port = std::nullopt;
    o.pty = true;
  }
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Short time-outs so that failures show quickly: 1000 ms per request, a resend every 250 ms.
inline sim::SimOptions short_grant() {
  sim::SimOptions o;
  o.heartbeat_grant_ms = kShortGrantMs;
  return o;
}

inline ConnectOptions quick_options() {
  ConnectOptions o;
  o.request_timeout_ms = 1000;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

inline std::expected<ProtocolConnection, ClientError> connect(sim::Simulator& sim, Link link,
                                                              ConnectOptions o = quick_options()) {
  if (link == Link::Udp) return connect_udp(sim.udp_address(), std::nullopt, o);
  return connect_usb(*sim.pty_path(), o);
}

inline std::vector<std::uint8_t> types_of(const std::vector<sim::ReceivedFrame>& frames) {
  std::vector<std::uint8_t> t;
  for (const auto& f : frames) t.push_back(f.header.msg_type);
  return t;
}

inline std::size_t count_type(const sim::FrameLog& log, std::uint8_t type) {
  std::size_t n = 0;
  for (const auto& f : log.received()) n += f.header.msg_type == type;
  return n;
}

inline std::vector<std::string> entries_of(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}
inline std::size_t entries_in(const char* dir) { return entries_of(dir).size(); }
inline std::size_t thread_count() { return entries_in("/proc/self/task"); }
// "name name ..." of the process's threads, sorted: what a failed count shows.
inline std::string thread_names() {
  std::vector<std::string> names;
  for (const auto& task : entries_of("/proc/self/task")) {
    if (task.front() == '.') continue;
    std::ifstream comm("/proc/self/task/" + task + "/comm");
    std::getline(comm, names.emplace_back());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}
inline std::size_t fd_count() { return entries_in("/proc/self/fd"); }

// Collects what the disconnect callback is told.
struct CallbackProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DisconnectReason> reasons;

  DisconnectCallback callback() {
    return [this](DisconnectReason r) {
      std::lock_guard lock(mu);
      reasons.push_back(r);
      cv.notify_all();
    };
  }
  std::optional<DisconnectReason> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !reasons.empty(); })) return std::nullopt;
    return reasons.front();
  }
};

}  // namespace zarn::client::test
