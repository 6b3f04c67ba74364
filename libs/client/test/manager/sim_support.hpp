#pragma once
// The manager's tests against the device simulator: a device on a free loopback port that grants 1 s
// heartbeats, options that keep a failing request short, and the frames the device received.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"

namespace zarn::client::test {

using namespace std::chrono_literals;

using sim::test::kShortGrantMs;

// The device grants 1 s heartbeats unless the options ask otherwise (see test_grants.hpp).
inline std::unique_ptr<sim::Simulator> start_device(sim::SimOptions o = {}) {
  if (!o.heartbeat_grant_ms) o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

inline ConnectOptions quick() {
  ConnectOptions o;
  o.request_timeout_ms = 1000;
  o.auto_time_sync_interval = std::nullopt;
  return o;
}

inline std::vector<sim::ReceivedFrame> frames_of(const sim::Simulator& device, std::uint8_t type) {
  std::vector<sim::ReceivedFrame> out;
  for (auto& f : device.log().received()) {
    if (f.header.msg_type == type && (f.header.flags & 1) == 0) out.push_back(f);
  }
  return out;
}

inline bool saw(const sim::Simulator& device, std::uint8_t type, std::chrono::milliseconds within = 2s) {
  return device.log().wait_until(
      [type](const auto& frames) {
        for (const auto& f : frames) {
          if (f.header.msg_type == type) return true;
        }
        return false;
      },
      within);
}

inline sim::ReplyRule reply_rule(std::uint8_t request_type) {
  sim::ReplyRule r;
  r.request_type = request_type;
  return r;
}

}  // namespace zarn::client::test
