#pragma once
// Simulated left and right gloves connected through the SDK manager, for the tests that hold the glove's virtual
// streams against what the simulated hand really does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/support.hpp"
#include "manager/manager_support.hpp"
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

// Everything a typed subscription delivers until the time is up, on a thread of its own.
template <class T>
std::thread collect(Subscription<T>& sub, std::vector<T>& out, std::chrono::steady_clock::time_point until) {
  return std::thread([&sub, &out, until] {
    while (std::chrono::steady_clock::now() < until) {
      auto f = sub.try_recv();
      if (f) {
        out.push_back(std::move(*f));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
}

// The frames of a typed stream whose device time is at least `from`, until one at or past `until` arrives.
template <class T>
std::vector<T> frames_between(Subscription<T>& sub, std::uint64_t from, std::uint64_t until) {
  std::vector<T> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
