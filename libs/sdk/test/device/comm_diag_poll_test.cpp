// The comm-diag poll of a device handle against a simulated ZH2 that advertises "comm_diag/hand".

#include <gtest/gtest.h>

#include "zarn/sim/sim_device.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk {
namespace comm_diag_poll_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using sim::test::connect_sim;
namespace log = rt::log;
constexpr std::string_view kCommDiagPollTarget = "zarn_sdk::device";

// A ZH2 that advertises "comm_diag/hand".
std::unique_ptr<sim::test::SimDevice> diag_hand(std::string sn) {
  return sim::test::connect_sim(sim::DeviceType::Zh2, {.sn = std::move(sn), .setup = [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::add_hand_diagnostics(m).has_value());
  }});
}

core::schemas::HandCommunicationDiagnostics served(sim::Simulator& s) {
  auto r = s.model().resource("comm_diag/hand");
  EXPECT_TRUE(r.has_value());
  auto d = core::deserialize_postcard<core::schemas::HandCommunicationDiagnostics>(r->value);
  EXPECT_TRUE(d.has_value());
  return d ? *d : core::schemas::HandCommunicationDiagnostics{};
}

TEST(CommDiagPoll, SnapshotHostLossAndFailedPollsOfASimulatedHand) {
  constexpr std::string_view kSn = "ZH2K7701";
  auto d = diag_hand(std::string(kSn));
  ASSERT_TRUE(d);
  auto stats = stream_stats_entry(kSn, "realtime_stream");
  stats->received = 100;

  auto dev = Device::create(d->client, true);
  ASSERT_TRUE(sim::test::eventually([&] { return comm_diag_snapshot(kSn).has_value(); })) << "the first tick is at once";
  auto first = *comm_diag_snapshot(kSn);
  EXPECT_TRUE(first.payload_present);
  EXPECT_EQ(first.diagnostics, served(*d->sim));
  EXPECT_EQ(first.failed_polls, 0);
  EXPECT_TRUE(first.last_success.has_value());
  EXPECT_EQ(first.stream_totals.received, 100u);
  EXPECT_EQ(first.host_loss, 0);
  ASSERT_TRUE(first.link_counters.has_value()) << "a native session has link counters";
  EXPECT_GE(first.link_counters->requests, 1u);

  // The next interval: 50 more received and 50 missed, so half of what the device sent was lost.
  stats->received = 150;
  stats->missed = 50;
  ASSERT_TRUE(sim::test::eventually([&] { return comm_diag_snapshot(kSn)->stream_totals.received == 150; }));
  EXPECT_EQ(comm_diag_snapshot(kSn)->host_loss, 5000);

  // A device that stops answering the GET: each poll counts, the last payload stays.
  ASSERT_TRUE(d->sim->model().remove_resource("comm_diag/hand"));
  ASSERT_TRUE(sim::test::eventually([&] { return comm_diag_snapshot(kSn)->failed_polls >= 1; }));
  auto failing = *comm_diag_snapshot(kSn);
  EXPECT_TRUE(failing.payload_present);
  EXPECT_EQ(failing.diagnostics, first.diagnostics);

  log::Capture cap;
  stop_comm_diag_task(kSn);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kCommDiagPollTarget, "[right] comm-diag poll cancelled"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "zarn_sdk::background_task", "[right] background task exited"));
  const auto after_stop = comm_diag_snapshot(kSn)->failed_polls;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(comm_diag_snapshot(kSn)->failed_polls, after_stop) << "no poll after the stop";
}

TEST(CommDiagPoll, SkipsWhileTheUpgradeOrTactileCalibrationLockIsHeld) {
  constexpr std::string_view kSn = "ZH2K7702";
  auto d = diag_hand(std::string(kSn));
  ASSERT_TRUE(d);
  for (auto [lock, what] : {std::pair{&d->client->upgrade_guard(), "upgrade"},
                            std::pair{&d->client->tactile_calibration_guard(), "tactile calibration"}}) {
    log::Capture cap;
    auto held = lock->try_acquire();
    ASSERT_TRUE(held) << what;
    auto dev = Device::create(d->client, true);
    const std::string line = std::string("[right] comm-diag GET skipped (") + what + " in progress)";
    EXPECT_TRUE(sim::test::eventually([&] { return cap.contains(log::Level::Debug, kCommDiagPollTarget, line); })) << what;
    EXPECT_FALSE(comm_diag_snapshot(kSn).has_value()) << "nothing polled while " << what << " runs";
    stop_comm_diag_task(kSn);
  }
}

TEST(CommDiagPoll, OneTaskPerClientDeviceAndNoneWithoutTheResource) {
  {
    log::Capture cap;
    auto glove = connect_sim(sim::DeviceType::Glove, {.sn = "ZG1J7703"});
    ASSERT_TRUE(glove);
    auto dev = Device::create(glove->client, true);
    EXPECT_TRUE(cap.contains(log::Level::Debug, kCommDiagPollTarget,
                             "[right] Device does not expose comm_diag/hand, skipping comm-diag poll"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(comm_diag_snapshot("ZG1J7703").has_value());
  }
  constexpr std::string_view kSn = "ZH2K7704";
  auto d = diag_hand(std::string(kSn));
  ASSERT_TRUE(d);
  log::Capture cap;
  auto dev = Device::create(d->client, true);
  // The task announces itself once it runs; wait for that so the second create is judged alone.
  ASSERT_TRUE(sim::test::eventually([&] { return cap.contains(log::Level::Debug, kCommDiagPollTarget, "comm-diag poll task started"); }));
  cap.clear();
  auto again = Device::create(d->client, true);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kCommDiagPollTarget, "[right] comm-diag poll task is still running, not restarting it"));
  EXPECT_EQ(cap.count(log::Level::Debug, kCommDiagPollTarget, "comm-diag poll task started"), 0u);

  // A new connection of the same device replaces the task.
  auto other = diag_hand(std::string(kSn));
  ASSERT_TRUE(other);
  cap.clear();
  auto replaced = Device::create(other->client, true);
  EXPECT_TRUE(cap.contains(log::Level::Debug, "zarn_sdk::background_task", "[right] background task exited"));
  EXPECT_TRUE(sim::test::eventually([&] { return cap.contains(log::Level::Debug, kCommDiagPollTarget, "comm-diag poll task started"); }));
  stop_comm_diag_task(kSn);
}

}  // namespace
}  // namespace comm_diag_poll_test
}  // namespace zarn::sdk
