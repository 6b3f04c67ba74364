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
#include "log/support.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/sim/telemetry_ring.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

using core::schemas::HmsCodesFrame;

// Runs the MTBF watch and the event stream task against a simulated device. Each test connects
// one, spawns the task on the device's runtime and follows it from the test thread through the
// MTBF entry, the log or the task's end. The task runs at its own pace, so eventually waits for
// one effect before the next input is given. Device contexts are shared by serial number, so a
// test that registers one also removes it.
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
    // The condition is tried before the clock is read, so one that already holds returns at once,
    // even after a long stall.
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
  // The registration number serves as the generation of the MTBF entry, which ties the entry to
  // this connection.
  const std::uint64_t generation = lookup_device_context(sn)->registration_seq;
  auto task = rt::spawn(client::runtime_handle(*device.client_device()),
                        mtbf_watch_task(device, kFamilyHand2, generation));
  ASSERT_TRUE(eventually([&] {
    auto e = mtbf_entry(sn);
    // The entry does not exist until the task has started it, so the optional is tested before its
    // state.
    return e && e->state == 1;
  }));
  EXPECT_EQ(mtbf_entry(sn)->baseline_power_on_s, 100u);
  // Sent only after the frame at 100 was seen. Otherwise the first frame might be the one at 160,
  // and the healthy time would come out as 0.
  ASSERT_TRUE(sim::set_health_codes(sim->sim->model(), frame_bytes({}, false, 160)));
  ASSERT_TRUE(eventually([&] {
    auto e = mtbf_entry(sn);
    // The power-on time is checked along with the state, so the final report is known to include
    // this frame.
    return e && e->state == 0 && e->latest_power_on_s == 160;
  }));
  // Healthy time is 160 - 100 = 60 seconds. The total is 600 + 160 = 760 seconds, which is 12
  // whole minutes.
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
  // Tried before the close is marked as reported, so the older number is the only reason for the
  // task to end. Joining also proves that it ends by itself, with the device still connected.
  EXPECT_TRUE(rt::spawn(runtime, mtbf_watch_task(device, kFamilyHand2, current - 1)).join_blocking());
  ASSERT_TRUE(mark_connect_close_reported(sn));
  EXPECT_TRUE(rt::spawn(runtime, mtbf_watch_task(device, kFamilyHand2, current)).join_blocking());
  // One check covers the three tasks above, since they share the serial number.
  EXPECT_EQ(mtbf_entry(sn), std::nullopt);
  unregister_device_context(sn);
}

TEST(DeviceEventStreamTask, ADeviceWithoutTheCapabilityEndsTheTaskQuietly) {
  auto sim = sim::test::connect_sim_device(sim::DeviceType::Zh1);
  ASSERT_TRUE(sim && sim->device);
  // Set up before the task is spawned, so the line it writes on its way out is captured.
  rt::log::Capture logs;
  auto runtime = client::runtime_handle(*sim->device->client_device());
  EXPECT_TRUE(rt::spawn(runtime, device_event_stream_task(*sim->device)).join_blocking());
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, kTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用"));
}

TEST(DeviceEventStreamTask, PacketsOfTheStreamAreReassembledUntilItCloses) {
  // With reporting off each event ends as a log line, which the test can count.
  log::test::ScopedEnv off("ZARN_DEVICE_TELEMETRY_DISABLE", "1");
  std::shared_ptr<sim::TelemetryEvents> events;
  // A short grant: the stream closes when the host finds the device lost, 400 ms after it falls quiet.
  auto sim = sim::test::connect_sim_device(sim::DeviceType::Glove, {.setup =
                                                                        [&](sim::DeviceModel& m) {
                                                                          // The 7 given here comes back as contract=v7 in the
                                                                          // line the test waits for.
                                                                          auto fitted = sim::fit_telemetry_events(m, {7});
                                                                          ASSERT_TRUE(fitted) << fitted.error();
                                                                          events = *fitted;
                                                                        },
                                                                    .heartbeat_grant_ms = sim::test::kShortGrantMs});
  ASSERT_TRUE(sim && sim->device && events);
  rt::log::Capture logs;
  auto task = rt::spawn(client::runtime_handle(*sim->device->client_device()), device_event_stream_task(*sim->device));
  // Nothing is pushed until the task says it is attached, so no packet can come before its
  // subscription.
  ASSERT_TRUE(eventually([&] { return logs.contains(rt::log::Level::Debug, kTarget, "[telemetry] 设备埋点已挂载 contract=v7 上报=关闭, 事件只进日志"); }));
  events->push(sim::event_packet({{.id = 0xFF01, .seq = 1, .flags = 0x08}}));
  events->push({0x01, 0x00});  // one byte where a record should be
  // Sequences 2 and 3 join into one 0xFF03 event, while the 0xFF04 continuation has no first
  // record and counts as an orphan.
  events->push(sim::event_packet({{.id = 0xFF03, .seq = 2}, {.id = 0xFF03, .seq = 3, .flags = 0x01}, {.id = 0xFF04, .seq = 9, .flags = 0x01}}));
  // The two events are 0xFF01 and 0xFF03. The second comes from the last packet, so the one-byte
  // packet before it has been handled by then.
  ASSERT_TRUE(eventually([&] { return logs.count(rt::log::Level::Debug, kTarget, "[telemetry] 设备事件不上报") == 2; }));
  EXPECT_TRUE(logs.contains(rt::log::Level::Warn, kTarget, "[telemetry] 设备埋点事件流一包 1 字节, 不是 32 的整数倍, 整包丢弃"));
  sim->sim->disconnect();
  EXPECT_TRUE(task.join_blocking());
  // Four records are counted, 1 + 3; the dropped one-byte packet adds none.
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, kTarget,
                            "[telemetry] 设备埋点流结束, 收 4 条报 0 条 丢 DropCounts { orphan_continuation: 1, seq_gap: 0, "
                            "replaced_incomplete: 0, unknown_event: 0, lagged_partial: 0 }"));
}

}  // namespace
}  // namespace zarn::sdk::telemetry::device_source
