#pragma once
// Simulated left and right gloves connected through the SDK manager, for the tests that hold the glove's virtual
// streams against what the simulated hand really does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/zarn_glove/tactile_collect.hpp"
#include "log/support.hpp"
#include "manager/manager_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::test {

inline constexpr double kDeg = std::numbers::pi / 180;
// A change of the wearer's mode is over within half a second (device time).
inline constexpr std::uint64_t kSettleUs = 500'000;

// Knows every user; the current one is whoever was set last.
class AnyUser final : public UserRegistry {
 public:
  std::string current;
  std::expected<UserInfo, SdkError> find_user(std::string_view) override { return UserInfo{}; }
  std::expected<std::string, SdkError> current_user_id() override { return current; }
  std::expected<void, SdkError> set_current_user(std::string_view id) override {
    current = std::string(id);
    return {};
  }
  std::expected<void, SdkError> delete_user(std::string_view) override { return {}; }
};

struct Glove {
  bool right;
  std::string name;
  std::unique_ptr<sim::Simulator> sim;
  std::optional<Device> device;
};

// The device time a frame carries: its header's, or for transforms the first one's.
template <class T>
std::uint64_t device_us_of(const T& f) {
  if constexpr (requires { f.header.timestamp_us; }) {
    return f.header.timestamp_us;
  } else {
    return f.transforms.empty() ? 0 : f.transforms.front().timestamp_us;
  }
}

// The device time a run of frames covers, first to last. A loaded host (or a sanitizer build) gets fewer frames of a
// full-rate stream over the same device time: the solvers skip to the newest frame when far behind, the synthesized
// streams send the newest record when their handler runs, datagrams are dropped. Checks of a window ask for the span
// its frames cover, never for their count.
struct Covered {
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  std::size_t frames = 0;
  void add(std::uint64_t t) {
    if (!first) first = t;
    last = t;
    ++frames;
  }
  double span_s() const { return first ? static_cast<double>(last - *first) * 1e-6 : 0.0; }
};

template <class T>
double covered_s(const std::vector<T>& frames) {
  Covered c;
  for (const auto& f : frames) c.add(device_us_of(f));
  return c.span_s();
}

// How long a stream may take to cover its span: generous for a loaded machine or a sanitizer build, and reached
// only by a stream that stopped (the test's own checks then report it short).
inline constexpr std::chrono::seconds kStreamDeadline{90};

// Everything a typed subscription delivers, on a thread of its own, until its frames cover `span` of device time
// from the first one. The device time, not the wall clock, bounds it: a loaded host that starts the streams late or
// stalls them still yields the whole span. `covered_us`, when given, follows the span covered so far; `until_us`,
// when given and set (not 0), ends the collection at the first frame of that device time or later.
template <class T>
std::thread collect(Subscription<T>& sub, std::vector<T>& out, std::chrono::microseconds span,
                    std::atomic<std::uint64_t>* covered_us = nullptr, const std::atomic<std::uint64_t>* until_us = nullptr) {
  return std::thread([&sub, &out, span, covered_us, until_us] {
    const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
    const auto want = static_cast<std::uint64_t>(span.count());
    std::optional<std::uint64_t> first;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = sub.try_recv();
      if (!f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const std::uint64_t t = device_us_of(*f);
      out.push_back(std::move(*f));
      if (!first) first = t;
      const std::uint64_t covered = t > *first ? t - *first : 0;
      if (covered_us) covered_us->store(covered);
      if (covered >= want) return;
      if (until_us && until_us->load() != 0 && t >= until_us->load()) return;
    }
  });
}

// The frames of a typed stream whose device time is at least `from`, until one at or past `until` arrives.
template <class T>
std::vector<T> frames_between(Subscription<T>& sub, std::uint64_t from, std::uint64_t until) {
  std::vector<T> out;
  const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = sub.try_recv();
    if (!f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (f->header.timestamp_us >= until) return out;
    if (f->header.timestamp_us >= from) out.push_back(std::move(*f));
  }
  ADD_FAILURE() << "the stream stopped before device time " << until;
  return out;
}

// Whether `sub` delivers a frame (dropped) before the stream deadline: the stream has started. A window that starts
// at a device time of the test's choosing needs its streams running by then, and their start-up on a loaded host
// (the solvers' first frames) can take longer than a settling time.
template <class T>
bool flowing(Subscription<T>& sub) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sub.try_recv()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The two streams a tactile collection pairs, flowing and current: a collection records for a fixed time from its
// start, and the start-up of the pose pipeline on a loaded machine (the solvers' first frames, then their catching
// up with the queued ones) would otherwise take a large part of a short test collection, its tactile frames
// dropped for a missing or stale pose. Held while the collection runs, so that its own subscriptions join running
// streams.
struct FlowingPairedStreams {
  std::optional<Subscription<core::schemas::HandJointAngles>> angles;
  std::optional<Subscription<core::schemas::TactileFrame>> tactile;
};

// Drains both subscriptions into the device times of the newest pose and the newest tactile frame until `done()`
// (which reads them) holds or the stream deadline passes; whether it held.
template <class Done>
bool drain_paired_until(FlowingPairedStreams& streams, std::uint64_t& pose_us, std::uint64_t& tactile_us, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto a = streams.angles->try_recv()) pose_us = std::max(pose_us, a->header.timestamp_us);
    while (auto t = streams.tactile->try_recv()) tactile_us = std::max(tactile_us, t->header.timestamp_us);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Subscribes both and waits for the first frame of each.
inline FlowingPairedStreams flowing_paired_streams(const Device& device) {
  FlowingPairedStreams out;
  auto angles = device_subscribe_typed<core::schemas::HandJointAngles>(device, "hand_joint_angles");
  auto tactile = device_subscribe_typed<core::schemas::TactileFrame>(device, "tactile");
  EXPECT_TRUE(angles && tactile) << (angles ? tactile.error().to_string() : angles.error().to_string());
  if (!angles || !tactile) return out;
  out.angles.emplace(std::move(*angles));
  out.tactile.emplace(std::move(*tactile));
  EXPECT_TRUE(flowing(*out.angles)) << "joint angles";
  EXPECT_TRUE(flowing(*out.tactile)) << "tactile";
  // Current: the newest pose is as close to the newest tactile frame as the collection's pairing asks.
  std::uint64_t pose_us = 0, tactile_us = 0;
  const auto gap = [&] { return pose_us > tactile_us ? pose_us - tactile_us : tactile_us - pose_us; };
  drain_paired_until(out, pose_us, tactile_us,
                     [&] { return pose_us != 0 && tactile_us != 0 && gap() <= glove::kPairingToleranceUs; });
  EXPECT_LE(gap(), glove::kPairingToleranceUs) << "the newest pose against the newest tactile frame";
  return out;
}

class GloveLive : public ::testing::Test {
 protected:
  // What a test changes in both simulators before they start.
  virtual void configure(sim::SimOptions&) {}

  // The wearer's own hands, installed as the models of the named user "wearer" (made current).
  void install_wearer_models() {
    ASSERT_TRUE(manager_->switch_user("wearer"));
    for (const auto& g : gloves_) {
      const auto urdf = g.sim->wearer_hand_urdf();
      ASSERT_TRUE(urdf);
      const auto file = user_data_dir("wearer") / "models" / (g.right ? "right_hand.urdf" : "left_hand.urdf");
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *urdf;
    }
  }

  void SetUp() override {
    users_ = std::make_shared<AnyUser>();
    manager_ = std::make_unique<SdkManager>(SdkManagerOptions{.client = &client_,
                                                              .scan = loopback_scan({}),
                                                              .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                                                              .shared_routes = nullptr,
                                                              .users = users_,
                                                              .background = nullptr});
    for (bool right : {false, true}) {
      sim::SimOptions o;
      o.identity.type = sim::DeviceType::Glove;
      o.identity.hand = right ? sim::Handedness::Right : sim::Handedness::Left;
      o.identity.sn = right ? "ZG1K5902" : "ZG1J5901";
      // A second between heartbeats: a loaded host may stall the test for a few hundred milliseconds, and these
      // tests are about the streams, not about a session's expiry.
      o.heartbeat_grant_ms = 1000;
      o.seed = right ? 7 : 3;
      configure(o);
      auto s = sim::Simulator::start(std::move(o));
      ASSERT_TRUE(s) << s.error().message();
      Glove g{right, right ? "right" : "left", std::move(*s), std::nullopt};
      auto dev = manager_->connect_target(ConnectTarget::by_address(g.sim->udp_address()), g.name, quick());
      ASSERT_TRUE(dev) << dev.error().to_string();
      g.device.emplace(std::move(*dev));
      gloves_.push_back(std::move(g));
    }
  }
  void TearDown() override {
    for (auto& g : gloves_) {
      g.device.reset();
      (void)manager_->disconnect(g.name);
    }
  }

  sdk::log::test::TempDir home_;
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
  client::DeviceManager client_;
  std::shared_ptr<AnyUser> users_;
  std::unique_ptr<SdkManager> manager_;
  std::vector<Glove> gloves_;
};

}  // namespace zarn::sdk::test
