// The firmware executors' building blocks against a simulated device with its firmware side: the upgrade lock, the
// capability negotiation and the chunked transfer, each with its progress records and the log lines of its
// decisions.

#include <gtest/gtest.h>

#include <thread>

#include "execute/upgrade/firmware_device.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"

namespace zarn::sdk {
namespace steps_sim_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::UpgradeStateInner;
using sdk::test::FirmwareDevice;
constexpr std::string_view kBase = sdk::test::kUpgradeBase;

// Byte i is (31 * i + 7) modulo 256, so byte 0 is 7, byte 1 is 38 and byte 9 wraps to 30.
// Neighbouring bytes differ, and the two full chunks of a 2801-byte image start with different
// values, 7 and 143.
std::vector<std::uint8_t> image_of(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

TEST(UpgradeLock, ASecondAcquireFailsAtOnceUntilTheGuardIsGone) {
  FirmwareDevice f(sim::DeviceType::Zh2);
  ASSERT_TRUE(f.device);
  const auto& name = f.context.device_name;
  rt::log::Capture cap;
  auto first = acquire_upgrade_lock(*f.device);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, fmt::format("Upgrade lock acquired for device '{}'", name)));

  // Another handle of the same device record shares the lock.
  auto second = acquire_upgrade_lock(Device::create(f.d->client, false));
  ASSERT_FALSE(second.has_value());
  // A denied acquire does not wait for the holder: it returns an error whose text is the bare
  // device name, while the full sentence goes to the log.
  EXPECT_EQ(second.error().kind, SdkErrorKind::UpgradeAlreadyInProgress);
  EXPECT_EQ(second.error().text, name);
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kBase,
                           fmt::format("Upgrade lock denied for device '{}': upgrade already in progress", name)));

  // Released on another thread, as a run resumed on another worker does.
  std::thread([g = std::move(*first)]() mutable { g.release(); }).join();
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, fmt::format("Upgrade lock released for device '{}'", name)));
  {
    // No release is called here; leaving the block destroys the guard, and the acquire after it
    // shows that this is enough.
    auto third = acquire_upgrade_lock(*f.device);
    ASSERT_TRUE(third.has_value());
  }
  EXPECT_TRUE(acquire_upgrade_lock(*f.device).has_value()) << "a dropped guard releases the lock too";
}

TEST(UpgradeCapability, DeviceToleranceReplacesTheDefaultsWhenOffered) {
  // The device is really a ZH1, while the call below says ZH2. The mismatch separates the two
  // sources: timings come from the type passed in, the poll tolerance from the device itself.
  FirmwareDevice zh1(sim::DeviceType::Zh1);
  ASSERT_TRUE(zh1.device);
  rt::log::Capture cap;
  // Told it is a ZH2: the ZH2 timings, and the device's own 3 polls over the ZH2's 5.
  zh1.run(negotiate_upgrade_capability(zh1.context, true, kDeviceZh2));
  EXPECT_EQ(zh1.context.settings.erase_reconnect_timeout_ms, 65000u);
  EXPECT_EQ(zh1.context.settings.master_reconnect_timeout_ms, 30000u);
  EXPECT_EQ(zh1.context.settings.max_poll_failures, 3u);
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "Negotiated upgrade capability: version=1, max_poll_failures=3"));

  // Without the resource the device has nothing to offer, so the ZH2's own tolerance of 5 has to
  // stand.
  ASSERT_TRUE(zh1.d->sim->model().remove_resource("upgrade_capability"));
  // Clears the values of the first call, which could otherwise be mistaken for results of the
  // second.
  zh1.context.settings = {};
  zh1.run(negotiate_upgrade_capability(zh1.context, true, kDeviceZh2));
  EXPECT_EQ(zh1.context.settings.max_poll_failures, 5u);
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "No upgrade_capability resource, using device-specific defaults"));

  // The settings are not cleared this time. The tolerance still stands at 5, so the 3 expected
  // below proves that the defaults are written even without a device to ask.
  zh1.context.device.reset();
  zh1.run(negotiate_upgrade_capability(zh1.context, false, 0));
  EXPECT_EQ(zh1.context.settings.erase_reconnect_timeout_ms, 15000u);
  EXPECT_EQ(zh1.context.settings.max_poll_failures, 3u);
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kBase, "No device handle, skipping capability negotiation"));
}

TEST(UpgradeVersion, ReadBeforeAndAfterIntoTheirPlaces) {
  FirmwareDevice f(sim::DeviceType::Zh2);
  ASSERT_TRUE(f.device);
  rt::log::Capture cap;
  f.run(read_firmware_version(f.context, false));
  EXPECT_EQ(f.context.version_before, "2.8.0");
  // The flag picks the place: false fills version_before and leaves version_after empty.
  EXPECT_EQ(f.context.version_after, std::nullopt);
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "Firmware version before upgrade: 2.8.0"));

  // A version that cannot be read is no error for the upgrade. The place stays empty and a log
  // line tells why.
  ASSERT_TRUE(f.d->sim->model().remove_resource("firmware_version"));
  f.run(read_firmware_version(f.context, true));
  EXPECT_EQ(f.context.version_after, std::nullopt);
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase,
                           "Firmware version after upgrade: unavailable (resource missing or device not answering)"));
}

TEST(UpgradeTransfer, ChunksReachTheDeviceInOrderWithTheirProgress) {
  // The write is set to last ten minutes, so the device is still in Upgrading when the test looks
  // at its state after the transfer.
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "write-ms=600000"});
  ASSERT_TRUE(f.device);
  const auto image = image_of(2801);
  ASSERT_TRUE(f.prepare(2801));
  rt::log::Capture cap;
  ASSERT_TRUE(f.run(send_image_chunks(f.context, image)).has_value());
  // The device took every byte at its offset: it moved on to writing the image.
  EXPECT_EQ(f.fw->status().state, UpgradeStateInner::Upgrading);
  ASSERT_EQ(f.reports.size(), 3u);
  // The transfer owns 10 to 45 percent. Chunk 1 of 3 is 33 whole percent, and 10 + 35 * 0.33 is
  // 21.55, cut to 21; chunk 2 gives 10 + 35 * 0.66 = 33.1, cut to 33; the last reaches 45, the
  // base of the next phase.
  const std::tuple<int, const char*> want[] = {
      {21, "Transferring 1/3  (33.0%)"}, {33, "Transferring 2/3  (66.0%)"}, {45, "Transferring 3/3  (100.0%)"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.reports[i].state, static_cast<std::uint8_t>(UpgradeState::Transferring));
    EXPECT_EQ(f.reports[i].percent, std::get<0>(want[i]));
    EXPECT_EQ(f.reports[i].message, std::get<1>(want[i]));
  }
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "Transferring 2801 bytes in 3 chunks (chunk_size=1400)"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "Chunk 3/3: elapsed="));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kBase, "Transfer complete: 3 chunks in "));
}

TEST(UpgradeTransfer, ALostReplyIsSentAgainOnce) {
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "write-ms=600000", "drop-block-reply=1"});
  ASSERT_TRUE(f.device);
  // Well under the client's own resend of an unanswered request, so that the lost reply is this limit's.
  f.context.settings.chunk_timeout_ms = 200;
  ASSERT_TRUE(f.prepare(2801));
  rt::log::Capture cap;
  ASSERT_TRUE(f.run(send_image_chunks(f.context, image_of(2801))).has_value());
  // The repeated chunk does not upset the image: the device still counts it as complete and moves
  // on.
  EXPECT_EQ(f.fw->status().state, UpgradeStateInner::Upgrading);
  // One timeout and one failed attempt, counted exactly: more would mean that further chunks were
  // sent twice.
  EXPECT_EQ(cap.count(rt::log::Level::Warn, kBase, "Chunk transfer timeout after 200ms"), 1u);
  EXPECT_EQ(cap.count(rt::log::Level::Warn, kBase, "Chunk send failed (attempt 1/3): "), 1u);
  EXPECT_EQ(f.reports.size(), 3u) << "one report per chunk, the resend included";
}

TEST(UpgradeTransfer, ADeviceGoneMidTransferFailsAfterTheLastAttempt) {
  // Byte 1500 lies in the second chunk, which covers 1400 to 2799, so the first chunk is answered
  // and the second is not. The ten-minute reboot keeps the device away through every attempt.
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "reboot-ms=600000", "power-loss-at=1500"});
  ASSERT_TRUE(f.device);
  f.context.settings.chunk_timeout_ms = 300;
  ASSERT_TRUE(f.prepare(2801));
  rt::log::Capture cap;
  auto sent = f.run(send_image_chunks(f.context, image_of(2801)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, kBase, "Chunk send failed (attempt 2/3): "));
  // The last attempt is logged as an error instead of a warning, and its text is that of the error
  // handed to the caller.
  EXPECT_TRUE(cap.contains(rt::log::Level::Error, kBase,
                           fmt::format("Chunk send failed after 3 attempts: {}", sent.error().to_string())));
  EXPECT_EQ(f.reports.size(), 1u) << "only the first chunk got through";
}

TEST(UpgradeTransfer, RefusedBeforeAnythingIsSent) {
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20"});
  ASSERT_TRUE(f.device);
  ASSERT_TRUE(f.prepare(10));
  // A chunk size of zero would leave the number of chunks undefined, so it has to be refused
  // before any division by it.
  f.context.settings.chunk_size = 0;
  auto zero = f.run(send_image_chunks(f.context, image_of(10)));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, SdkErrorKind::InvalidConfig);
  EXPECT_EQ(zero.error().text, "chunk_size must be at least 1");

  // A valid size is put back so that the missing handle is the only reason left to refuse.
  f.context.settings.chunk_size = 1400;
  f.context.device.reset();
  auto gone = f.run(send_image_chunks(f.context, image_of(10)));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, SdkErrorKind::Disconnected);
  EXPECT_EQ(f.fw->status().state, UpgradeStateInner::Ready) << "no chunk reached the device";
  // Neither refusal may report progress, since a report would suggest that the transfer had begun.
  EXPECT_TRUE(f.reports.empty());
}

TEST(UpgradeResources, AHandServesItsFailedNodeTableAsBytes) {
  FirmwareDevice f(sim::DeviceType::Zh2);
  ASSERT_TRUE(f.device);
  auto table = read_slave_upgrade_error(*f.device);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  // The four bytes are the same head that failed_node_list skips. A healthy hand therefore answers
  // the read with success, and only the parsed result says that no node failed.
  EXPECT_EQ(table->size(), 4u) << "the head of a table with no node in it";
  EXPECT_EQ(failed_node_list(*table), std::nullopt);
  EXPECT_TRUE(check_upgrade_resources(*f.device).has_value());
}

}  // namespace
}  // namespace steps_sim_test
}  // namespace zarn::sdk
