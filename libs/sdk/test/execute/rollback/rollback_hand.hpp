#pragma once
// A simulated ZH2 with its firmware side, connected through an SDK manager of its own (so that the rollback's
// reconnects find it on loopback), a rollback context with millisecond timings whose reports are kept, and the
// requests the hand received.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "execute/upgrade/firmware_device.hpp"
#include "manager/manager_support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sdk/execute/rollback_run.hpp"

namespace zarn::sdk::test {

inline constexpr std::string_view kRollbackTarget = "zarn_sdk::execute::executors::upgrade::rollback";

// Quick, but each state the executor polls for lasts long enough to be seen on a loaded machine.
inline const std::vector<std::string> kQuickHand = {"rebooting-ms=100", "reboot-ms=300", "slave-step-ms=5",
                                                    "node-offline-ms=100", "health-settle-ms=100"};

// Generous limits, short pauses.
inline void millisecond_settings(UpgradeSettings& s) {
  s.slave_poll_interval_ms = 10;
  s.slave_rollback_timeout_ms = 10000;
  s.slave_idle_grace_ms = 200;
  s.health_check_timeout_ms = 10000;
  s.health_poll_interval_ms = 10;
  s.health_read_timeout_ms = 2000;
  s.joints_online_timeout_ms = 10000;
  s.joints_online_poll_ms = 10;
  s.joints_settle_grace_ms = 20;
  s.master_restart_delay_ms = 50;
  s.master_reconnect_timeout_ms = 15000;
  s.master_reconnect_interval_ms = 20;
  s.snapshot_attempts = 3;
  s.snapshot_retry_interval_ms = 20;
}

struct RollbackHand {
  // `setup` runs on the device model before the firmware side is fitted.
  explicit RollbackHand(const std::vector<std::string>& switches,
                        const std::function<void(sim::DeviceModel&)>& setup = {}) {
    sim = start_sim("ZH2K6" + std::to_string(++next), sim::DeviceType::Zh2, setup);
    if (!sim) return;
    auto side = sim::fit_firmware(*sim);
    EXPECT_TRUE(side.has_value());
    if (!side) return;
    fw = *side;
    for (const auto& sw : kQuickHand) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    for (const auto& sw : switches) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    m = std::make_unique<ManagerUnderTest>(std::vector<sim::Simulator*>{sim.get()});
    auto options = quick();
    options.share_via_zenoh = false;
    auto dev = m->manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "rb-hand", options);
    EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
    if (!dev) return;
    device = *dev;
    context = rollback_context_for_device(*dev).context;
    context.manager = m->manager.get();
    millisecond_settings(context.settings);
    context.on_progress = [this](const UpgradeProgress& p) { reports.push_back(p); };
    runtime = rt::Runtime::multi_thread(test_runtime_options()).value();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime->block_on(std::move(op));
  }
  std::expected<RollbackOutcome, SdkError> rollback(std::optional<std::uint32_t> bitmap = std::nullopt) {
    return run(run_rollback(context, bitmap));
  }

  std::uint16_t id_of(std::string_view path) const { return sim->model().resource(path)->resource_id; }
  // SETs of the resource the hand received.
  std::size_t sets_of(std::string_view path) const {
    const auto id = id_of(path);
    std::size_t n = 0;
    for (const auto& f : sim->log().received()) {
      if (f.header.msg_type == client::msg::SET && f.payload.size() >= 5 && (f.payload[3] | f.payload[4] << 8) == id) ++n;
    }
    return n;
  }
  // GETs of the resource the hand received.
  std::size_t gets_of(std::string_view path) const {
    const auto id = id_of(path);
    std::size_t n = 0;
    for (const auto& f : sim->log().received()) {
      if (f.header.msg_type != client::msg::GET) continue;
      core::PostcardReader r(f.payload);  // kind, then reserved and the resource id as postcard u16s
      std::uint8_t kind = 0;
      std::uint16_t reserved = 0, resource = 0;
      if (r.get_u8(kind) && r.get_u16(reserved) && r.get_u16(resource) && resource == id) ++n;
    }
    return n;
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& r : reports) out.push_back(r.percent);
    return out;
  }
  bool reported(std::string_view message) const {
    return std::ranges::any_of(reports, [&](const UpgradeProgress& p) { return p.message == message; });
  }

  static inline int next = 100;
  std::unique_ptr<sim::Simulator> sim;
  std::shared_ptr<sim::FirmwareSide> fw;
  std::unique_ptr<ManagerUnderTest> m;
  std::optional<Device> device;
  UpgradeContext context;
  std::vector<UpgradeProgress> reports;
  std::shared_ptr<rt::Runtime> runtime;
};

}  // namespace zarn::sdk::test
