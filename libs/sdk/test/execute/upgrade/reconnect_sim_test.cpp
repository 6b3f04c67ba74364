// The steps that may have to find a simulated hand again, through an SDK manager whose scan finds the simulator on
// loopback: the erase, whose session may drop, and the reboot wait after an upgrade.

#include <gtest/gtest.h>

#include "execute/upgrade/firmware_device.hpp"
#include "manager/manager_support.hpp"
#include "zarn/sdk/execute/upgrade_erase.hpp"
#include "zarn/sdk/execute/upgrade_processing.hpp"
#include "zarn/sdk/execute/upgrade_reconnect.hpp"
#include "zarn/sim/firmware_image.hpp"

namespace zarn::sdk {
namespace reconnect_sim_test {  // its own names in the unity unit it shares
namespace {

using sdk::test::kUpgradeBase;

// A ZH2 with its firmware side and these switches, connected by address through a manager of its own, whose scan
// finds it unless `listed` is false (a broadcast that does not reach it).
struct RebootingHand {
  // A constructor cannot use the ASSERT macros, so a failed step records its failure and returns
  // early with context.device still empty. That is why each test asserts on context.device before
  // it does anything else.
  explicit RebootingHand(const std::vector<std::string>& switches, bool listed = true) {
    // The counter gives each hand its own serial number, starting with ZH2K7101, so hands of
    // different tests are not taken for one another.
    sim = sdk::test::start_sim("ZH2K7" + std::to_string(++next));
    if (!sim) return;
    auto side = sim::fit_firmware(*sim);
    EXPECT_TRUE(side.has_value());
    if (!side) return;
    fw = *side;
    // The switches are applied before the connection is made, so the device already behaves as
    // asked when the first request arrives.
    for (const auto& sw : switches) EXPECT_EQ(fw->apply(sw), "ok") << sw;
    m = std::make_unique<sdk::test::ManagerUnderTest>(listed ? std::vector<sim::Simulator*>{sim.get()}
                                                             : std::vector<sim::Simulator*>{});
    auto options = sdk::test::quick();
    options.share_via_zenoh = false;
    auto dev = m->manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "fw-hand", options);
    EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
    if (!dev) return;
    context = upgrade_context_new(*dev);
    // The context gets a plain pointer, and the manager stays owned by m. The reconnecting steps
    // use it to find the device again.
    context.manager = m->manager.get();
    // The callback keeps the address of this object, so a RebootingHand must stay where it was
    // constructed; moving it would leave the callback writing to the old place.
    context.on_progress = [this](const UpgradeProgress& p) { reports.push_back(p); };
    context.settings.status_poll_interval_ms = 20;
    runtime = rt::Runtime::multi_thread(sdk::test::test_runtime_options()).value();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime->block_on(std::move(op));
  }

  // Erase, transfer and processing of an image of that version; true once a reboot is expected.
  bool upgrade_to(std::array<std::uint8_t, 3> version) {
    // 2801 is the size passed to the image maker; the prepare request below uses the size of the
    // finished image instead, since that is what will be sent.
    auto image = sim::make_firmware_image(sim::DeviceType::Zh2, version, 2801);
    if (!image) return false;
    const core::schemas::UpgradeControlRequest prepare{core::schemas::UpgradeAction::Prepare,
                                                       static_cast<std::uint32_t>(image->size())};
    // The erase is started by a direct request rather than through erase_phase, so the reboot
    // tests do not depend on that step.
    if (!run(client::set_postcard_async(*context.device->client_device(), "upgrade_control", prepare))) return false;
    // Chunks may only follow once the device reports Ready, that is, after the erase has finished.
    if (!sdk::test::holds_within([&] { return fw->status().state == core::schemas::UpgradeStateInner::Ready; })) {
      return false;
    }
    if (!run(send_image_chunks(context, *image))) return false;
    auto reboot = run(poll_device_processing(context, true));
    // Two conditions in one: the processing ended without an error, and its answer was that a
    // reboot is to be expected.
    return reboot && *reboot;
  }

  static inline int next = 100;
  // Members are destroyed in reverse order, so the runtime goes first, then the context, then the
  // manager the context points to, and the simulator last. Reordering them could leave a pointer
  // to something already gone.
  std::unique_ptr<sim::Simulator> sim;
  std::shared_ptr<sim::FirmwareSide> fw;
  std::unique_ptr<sdk::test::ManagerUnderTest> m;
  UpgradeContext context;
  std::vector<UpgradeProgress> reports;
  std::shared_ptr<rt::Runtime> runtime;
};

// Keeps order and repeats, so the result can be checked for running forward as well as for single
// values.
std::vector<int> percents(const std::vector<UpgradeProgress>& reports, std::uint8_t from) {
  std::vector<int> out;
  for (const auto& r : reports) {
    if (r.percent >= from) out.push_back(r.percent);
  }
  return out;
}

TEST(UpgradeErase, ReadyAtOnce) {
  RebootingHand h({"erase-ms=100"});
  ASSERT_TRUE(h.context.device);
  rt::log::Capture cap;
  auto erased = h.run(erase_phase(h.context, 2801));
  ASSERT_TRUE(erased.has_value()) << erased.error().to_string();
  const auto got = percents(h.reports, 0);
  // Must be an ASSERT, since the lines below read the first two elements and the last.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), 3);
  EXPECT_EQ(got[1], 4);
  // The erase begins at its phase base of 3 and stops at 9, just below the 10 where the transfer
  // starts.
  EXPECT_EQ(got.back(), 9);
  EXPECT_TRUE(std::ranges::is_sorted(got));
  EXPECT_FALSE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Device disconnected during erase")) << "no reconnect";
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Device ready (erase complete)"));
  EXPECT_EQ(h.fw->status().state, core::schemas::UpgradeStateInner::Ready);
}

TEST(UpgradeErase, ASessionDroppedDuringTheEraseIsFoundAgain) {
  // The session drops after 300 ms of a 1500 ms erase, so the device is still erasing when the
  // connection is lost and the step has to reconnect and then go on waiting.
  RebootingHand h({"erase-ms=1500", "erase-drops-session", "erase-drop-ms=300"});
  ASSERT_TRUE(h.context.device);
  h.context.settings.erase_reconnect_timeout_ms = 20000;
  // Taken before the erase, because the step replaces context.device when it reconnects.
  const auto before = h.context.device->client_device();
  rt::log::Capture cap;
  auto erased = h.run(erase_phase(h.context, 2801));
  ASSERT_TRUE(erased.has_value()) << erased.error().to_string();
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Device disconnected during erase: "));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Reconnected to device fw-hand after erase"));
  const auto got = percents(h.reports, 0);
  EXPECT_TRUE(std::ranges::is_sorted(got));
  // The percentages 6 and 7 are expected on the reconnect path, between the usual start and the 9
  // at the end.
  EXPECT_TRUE(std::ranges::find(got, 6) != got.end());
  EXPECT_TRUE(std::ranges::find(got, 7) != got.end());
  EXPECT_EQ(got.back(), 9);
  ASSERT_TRUE(h.context.device);
  EXPECT_NE(h.context.device->client_device(), before) << "the new connection's handle";
}

TEST(UpgradeErase, NeverReadyTimesOutAtTheDeadline) {
  RebootingHand h({"erase-never-ready"});
  ASSERT_TRUE(h.context.device);
  // Kept short because the test waits out the whole deadline. The device stays connected but does
  // not become ready, so the result is an operation timeout, unlike the connection timeout of a
  // device that does not come back.
  h.context.settings.erase_reconnect_timeout_ms = 2500;
  rt::log::Capture cap;
  auto erased = h.run(erase_phase(h.context, 2801));
  ASSERT_FALSE(erased.has_value());
  EXPECT_EQ(erased.error().kind, SdkErrorKind::OperationTimeout);
  EXPECT_TRUE(cap.contains(rt::log::Level::Error, kUpgradeBase, "Erase phase timeout after 2500ms"));
}

TEST(UpgradeReboot, BackOnTheSamePortWithTheNewVersion) {
  RebootingHand h({"erase-ms=20", "write-ms=50", "rebooting-ms=200", "reboot-ms=300"});
  ASSERT_TRUE(h.context.device);
  // The old version has to be read before the upgrade; after the reboot the device answers with
  // the new one.
  h.run(read_firmware_version(h.context, false));
  EXPECT_EQ(h.context.version_before, "2.8.0");
  ASSERT_TRUE(h.upgrade_to({2, 9, 1}));
  // Drops the reports of the transfer and processing, so that the exact list below holds those of
  // the reboot wait alone.
  h.reports.clear();
  rt::log::Capture cap;
  auto back = h.run(wait_device_reboot(h.context));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(h.context.device);
  // 85 is the base of the reboot wait and 95 that of the stable wait; 90 is reported between them.
  EXPECT_EQ(percents(h.reports, 0), (std::vector<int>{85, 90, 95}));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Removing stale connection entry for 'fw-hand'"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "Reconnected to device fw-hand after reboot"));
  h.run(read_firmware_version(h.context, true));
  EXPECT_EQ(h.context.version_after, "2.9.1");
  EXPECT_EQ(h.context.version_before, "2.8.0");
  // Nothing to change afterwards: the handle is of the context's kind.
  EXPECT_TRUE(h.run(refresh_connection(h.context)).has_value());
}

TEST(UpgradeReboot, ADeviceReachedByAddressIsFoundThereWithoutTheScan) {
  // With an empty scan list the address kept in the context is the only way back to the device.
  RebootingHand h({"erase-ms=20", "write-ms=50", "rebooting-ms=200", "reboot-ms=300"}, false);
  ASSERT_TRUE(h.context.device);
  EXPECT_EQ(h.context.address, h.sim->udp_address());
  ASSERT_TRUE(h.upgrade_to({2, 9, 1}));
  auto back = h.run(wait_device_reboot(h.context));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  h.run(read_firmware_version(h.context, true));
  EXPECT_EQ(h.context.version_after, "2.9.1");
}

TEST(UpgradeReboot, NeverBackIsAConnectionTimeout) {
  RebootingHand h({"erase-ms=20", "write-ms=50", "rebooting-ms=200", "reboot-never-returns"});
  ASSERT_TRUE(h.context.device);
  // The device stays away for good, so this limit is also how long the test waits.
  h.context.settings.reboot_reconnect_timeout_ms = 1500;
  ASSERT_TRUE(h.upgrade_to({2, 9, 1}));
  auto back = h.run(wait_device_reboot(h.context));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind, SdkErrorKind::ConnectionTimeout);
  // A failed wait leaves the context without a handle. Code that runs afterwards has to check for
  // that, as refresh_connection does by returning an error.
  EXPECT_FALSE(h.context.device);
  EXPECT_FALSE(h.run(refresh_connection(h.context)).has_value()) << "no handle to refresh";
}

}  // namespace
}  // namespace reconnect_sim_test
}  // namespace zarn::sdk
