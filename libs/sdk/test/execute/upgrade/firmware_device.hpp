#pragma once
// A simulated device with its firmware side, seen through an SDK handle, with a runtime for the upgrade steps and
// an upgrade context whose progress reports are kept.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "zarn/client/manager/async_set.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"
#include "zarn/sdk/execute/upgrade_transfer.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::test {

inline constexpr std::string_view kUpgradeBase = "zarn_sdk::execute::executors::upgrade::base";

// Polls `done` until it holds or a generous limit passes.
inline bool holds_within(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline rt::RuntimeOptions test_runtime_options() {
  rt::RuntimeOptions o;
  o.workers = 2;
  o.thread_name = "upgrade-test";
  return o;
}

struct FirmwareDevice {
  // These firmware switches applied before the connect.
  explicit FirmwareDevice(sim::DeviceType type, std::vector<std::string> switches = {}) {
    d = sim::test::connect_sim(type, {.fit = [&](sim::Simulator& s) {
      auto side = sim::fit_firmware(s);
      ASSERT_TRUE(side.has_value()) << (side ? "" : side.error());
      fw = *side;
      for (const auto& sw : switches) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    }});
    if (!d) return;
    device = Device::create(d->client, true);
    stop_comm_diag_task(device->name());
    context = upgrade_context_new(*device);
    context.on_progress = [this](const UpgradeProgress& p) { reports.push_back(p); };
    runtime = rt::Runtime::multi_thread(test_runtime_options()).value();
    auto made = sim::make_firmware_image(type, {2, 9, 0}, 2801);
    EXPECT_TRUE(made.has_value());
    image = made.value_or(std::vector<std::uint8_t>(2801));
  }
  FirmwareDevice(const FirmwareDevice&) = delete;
  FirmwareDevice& operator=(const FirmwareDevice&) = delete;

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime->block_on(std::move(op));
  }

  // The erase a transfer follows, sent the way the device expects it; true once the device is Ready.
  bool prepare(std::uint32_t size) {
    const core::schemas::UpgradeControlRequest request{core::schemas::UpgradeAction::Prepare, size};
    if (!run(client::set_postcard_async(*d->client, "upgrade_control", request))) return false;
    return holds_within([&] { return fw->status().state == core::schemas::UpgradeStateInner::Ready; });
  }
  bool transfer(const std::vector<std::uint8_t>& bytes) {
    return prepare(static_cast<std::uint32_t>(bytes.size())) && run(send_image_chunks(context, bytes)).has_value();
  }

  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::FirmwareSide> fw;
  std::optional<Device> device;
  UpgradeContext context;
  std::vector<UpgradeProgress> reports;
  std::shared_ptr<rt::Runtime> runtime;
  std::vector<std::uint8_t> image;  // a valid image of 2801 bytes: three chunks of the default size
};

}  // namespace zarn::sdk::test
