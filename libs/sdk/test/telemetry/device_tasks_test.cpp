// The MTBF watch of a device against the simulator's health-code stream.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "telemetry/device_source/mtbf.hpp"
#include "telemetry/device_source/reassemble.hpp"
#include "telemetry/device_source/stream.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

using core::schemas::HmsCodesFrame;

std::vector<std::uint8_t> frame_bytes(std::vector<core::schemas::HmsErrorCode> codes, bool rising,
                                      std::uint32_t power_on_s) {
  HmsCodesFrame f;
  f.codes = std::move(codes);
  f.fault_rising = rising;
  f.power_on_s = power_on_s;
  f.power_on_total_s = 600 + power_on_s;
  std::vector<std::uint8_t> out;
  core::serialize_postcard(f, out);
  return out;
}

// Waits with a generous deadline: the machine may be loaded.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(MtbfWatch, FramesOfTheOwningConnectionMoveTheEntry) {
  auto sim = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_health_codes(m, 50));
    ASSERT_TRUE(sim::set_health_codes(m, frame_bytes({{3, 0x7ABC}}, true, 100)));
  }});
  ASSERT_TRUE(sim && sim->device);
  const Device& device = *sim->device;
  const std::string sn = device.client_device()->serial_number();
  register_device_context(sn, {});
  const std::uint64_t generation = lookup_device_context(sn)->registration_seq;
  auto task = rt::spawn(client::runtime_handle(*device.client_device()),
                        mtbf_watch_task(device, kFamilyHand2, generation));
  ASSERT_TRUE(eventually([&] {
    auto e = mtbf_entry(sn);
    return e && e->state == 1;
  }));
  EXPECT_EQ(mtbf_entry(sn)->baseline_power_on_s, 100u);
  ASSERT_TRUE(sim::set_health_codes(sim->sim->model(), frame_bytes({}, false, 160)));
  ASSERT_TRUE(eventually([&] {
    auto e = mtbf_entry(sn);
    return e && e->state == 0 && e->latest_power_on_s == 160;
  }));
  EXPECT_EQ(mtbf_take_final(sn), (MtbfReport{{}, 60, 12}));
  unregister_device_context(sn);
}

TEST(MtbfWatch, AConnectionThatNoLongerOwnsTheContextTracksNothing) {
  auto sim = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_health_codes(m, 50));
  }});
  ASSERT_TRUE(sim && sim->device);
  const Device& device = *sim->device;
  const std::string sn = device.client_device()->serial_number();
  auto runtime = client::runtime_handle(*device.client_device());

  // No context at all, then a later registration than the task's, then one whose close was reported.
  EXPECT_TRUE(rt::spawn(runtime, mtbf_watch_task(device, kFamilyHand2, 1)).join_blocking());
  register_device_context(sn, {});
  const std::uint64_t current = lookup_device_context(sn)->registration_seq;
  EXPECT_TRUE(rt::spawn(runtime, mtbf_watch_task(device, kFamilyHand2, current - 1)).join_blocking());
  ASSERT_TRUE(mark_connect_close_reported(sn));
  EXPECT_TRUE(rt::spawn(runtime, mtbf_watch_task(device, kFamilyHand2, current)).join_blocking());
  EXPECT_EQ(mtbf_entry(sn), std::nullopt);
  unregister_device_context(sn);
}

TEST(DeviceEventStreamTask, ADeviceWithoutTheCapabilityEndsTheTaskQuietly) {
  auto sim = sim::test::connect_sim_device(sim::DeviceType::Zh1);
  ASSERT_TRUE(sim && sim->device);
  rt::log::Capture logs;
  auto runtime = client::runtime_handle(*sim->device->client_device());
  EXPECT_TRUE(rt::spawn(runtime, device_event_stream_task(*sim->device)).join_blocking());
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, kTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用"));
}

}  // namespace
}  // namespace zarn::sdk::telemetry::device_source
