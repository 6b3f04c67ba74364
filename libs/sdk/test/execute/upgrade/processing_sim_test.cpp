// The wait for a simulated device to process a transferred image: each way it ends, with its progress records and
// the log line of its decision.

#include <gtest/gtest.h>

#include "execute/upgrade/firmware_device.hpp"
#include "zarn/sdk/execute/upgrade_processing.hpp"

namespace zarn::sdk {
namespace processing_sim_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using sdk::test::FirmwareDevice;
using sdk::test::kUpgradeBase;

// Quick polls and a one-second idle window.
void quick_polls(UpgradeContext& c) {
  c.settings.status_poll_interval_ms = 20;
  // The expected texts in EachEndOfTheWait spell this window as "1s", so a change here has to be
  // made there too.
  c.settings.processing_idle_timeout_ms = 1000;
}

// Looks through the whole list, not just its end, and wants state, percent and message to match
// exactly in one and the same report.
bool reported(const std::vector<UpgradeProgress>& reports, UpgradeState state, int percent, std::string_view message) {
  return std::ranges::any_of(reports, [&](const UpgradeProgress& p) {
    return p.state == static_cast<std::uint8_t>(state) && p.percent == percent && p.message == message;
  });
}

TEST(UpgradeProcessing, EachEndOfTheWait) {
  struct Case {
    const char* what;
    std::vector<std::string> switches;
    std::expected<bool, std::string> want;  // the decision, or the Internal error's text
    std::string log_line;
    // With nullopt the progress reports of the case are not checked at all.
    std::optional<UpgradeProgress> last_report;
  };
  const Case cases[] = {
      {"a lost block fails verification",
       {"lose-block=1"},
       std::unexpected("Device upgrade failed: SHA-256 verification failed (code=0x0002)"),
       "Device upgrade failed: SHA-256 verification failed (code=0x0002)",
       std::nullopt},
      {"idle for the whole window",
       {"idle-after-last"},
       std::unexpected("Device did not start the upgrade: upgrade_status stayed Idle for 1s after the firmware was "
                       "transferred"),
       "Device did not start the upgrade",
       std::nullopt},
      {"no answers",
       {"silent-after-last", "reboot-ms=600000"},
       true,
       "No upgrade_status response for 1s, assuming device is rebooting",
       UpgradeProgress{"Device not responding, waiting for reboot...", 4, 80}},
      {"completed without reboot",
       {"completed-without-reboot"},
       false,
       "Device upgrade completed without reboot (all targets version-matched)",
       UpgradeProgress{"Upgrade completed (no reboot needed)", 5, 100}},
      {"written, then the reboot",
       {"reboot-ms=600000"},
       true,
       "Device entering reboot state",
       UpgradeProgress{"Device preparing to reboot...", 4, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto switches = c.switches;
    // The timings shared by all cases go into a copy, since the table is const. Polls are 20 ms
    // apart, so a rebooting time of 2000 ms leaves room for many of them.
    switches.insert(switches.end(), {"erase-ms=20", "write-ms=50", "rebooting-ms=2000"});
    FirmwareDevice f(sim::DeviceType::Zh1, switches);
    ASSERT_TRUE(f.device);
    quick_polls(f.context);
    f.context.settings.max_poll_failures = 1000;  // only the silence judgement ends a silent wait
    ASSERT_TRUE(f.transfer(f.image));
    // The transfer reports through the same context, so its records are dropped here; otherwise
    // the check of the last report could be met by one from before the wait.
    f.reports.clear();
    rt::log::Capture cap;
    auto got = f.run(poll_device_processing(f.context, true));
    // This asks whether a decision is expected, not which one: "completed without reboot" wants
    // false and still takes this branch, where the bool itself is compared.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, SdkErrorKind::Internal);
      EXPECT_EQ(got.error().text, c.want.error());
    }
    EXPECT_TRUE(cap.contains(c.want ? rt::log::Level::Info : rt::log::Level::Error, kUpgradeBase, c.log_line));
    if (c.last_report) {
      ASSERT_FALSE(f.reports.empty());
      EXPECT_EQ(f.reports.back().message, c.last_report->message);
      EXPECT_EQ(f.reports.back().state, c.last_report->state);
      EXPECT_EQ(f.reports.back().percent, c.last_report->percent);
    }
  }
}

TEST(UpgradeProcessing, VerificationFailureKeepsTheCodeAndReportsTheWriting) {
  // Writing for 300 ms against polls every 20 ms gives the wait time to see the Writing state and
  // report it before the verification fails.
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "write-ms=300", "corrupt-block=0"});
  ASSERT_TRUE(f.device);
  quick_polls(f.context);
  ASSERT_TRUE(f.transfer(f.image));
  f.reports.clear();
  ASSERT_FALSE(f.run(poll_device_processing(f.context, true)).has_value());
  // The same code that the error text shows as 0x0002, kept in the context as a number.
  EXPECT_EQ(f.context.last_error_code, 2);
  ASSERT_FALSE(f.reports.empty());
  for (const auto& r : f.reports) {
    EXPECT_EQ(r.state, static_cast<std::uint8_t>(UpgradeState::Writing)) << r.message;
    EXPECT_GE(r.percent, 60);
    EXPECT_LE(r.percent, 80);
  }
}

TEST(UpgradeProcessing, IdleAfterReceivingIsTakenAsRebooted) {
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "idle-after-last"});
  ASSERT_TRUE(f.device);
  quick_polls(f.context);
  // Idle from the start is an error once the window has passed. With a window of 60 s, a quick
  // true can only come from the other rule: Idle after the device was seen at work.
  f.context.settings.processing_idle_timeout_ms = 60000;
  ASSERT_TRUE(f.prepare(static_cast<std::uint32_t>(f.image.size())));
  // Sends one chunk by its index, so the test can stop before the last. The 2801 bytes split into
  // 1400, 1400 and 1.
  const auto chunk = [&](std::size_t i) {
    return f.run(client::set_postcard_async(*f.d->client, "upgrade_data", upgrade_data_request(f.image, 1400, i)));
  };
  ASSERT_TRUE(chunk(0).has_value());
  ASSERT_TRUE(chunk(1).has_value());
  rt::log::Capture cap;
  // The wait runs on the runtime's workers while this thread goes on to send the last chunk.
  auto wait = rt::spawn(f.runtime, poll_device_processing(f.context, true));
  // The last chunk must not go out before the wait has seen Receiving; if Idle were the first
  // state it saw, it would have to sit out the idle window.
  ASSERT_TRUE(sdk::test::holds_within([&] { return cap.contains(rt::log::Level::Info, kUpgradeBase, "Device status: Receiving"); }));
  ASSERT_TRUE(chunk(2).has_value()) << "the last chunk, after which the device reports Idle";
  // The join also has to come before f.reports is read: the wait appends to that vector without a
  // lock.
  auto got = wait.join_blocking();
  ASSERT_TRUE(got.has_value());
  // Two layers are unwrapped: the outer one tells that the task finished, the inner one holds the
  // decision or the error.
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(**got);
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase,
                           "Device reports Idle after processing, assuming it already rebooted"));
  // Two chunks are in, 2800 of 2801 bytes or 99.96 %, and the message shows this cut down to 99,
  // not rounded up to 100.
  EXPECT_TRUE(reported(f.reports, UpgradeState::Transferring, 45 + 19, "Device receiving 99%"));
  EXPECT_TRUE(reported(f.reports, UpgradeState::WaitingForReboot, 80, "Device restarted, reconnecting..."));
}

TEST(UpgradeProcessing, ADeviceThatStopsAnsweringIsTakenAsRebootingAfterTheFailures) {
  FirmwareDevice f(sim::DeviceType::Zh1, {"erase-ms=20", "silent-after-last", "reboot-ms=600000"});
  ASSERT_TRUE(f.device);
  quick_polls(f.context);
  // Ten minutes keep the silence judgement out of the way, so that the count of failed polls ends
  // the wait, the reverse of the set-up in EachEndOfTheWait.
  f.context.settings.processing_idle_timeout_ms = 600000;
  f.context.settings.max_poll_failures = 2;
  ASSERT_TRUE(f.transfer(f.image));
  rt::log::Capture cap;
  auto got = f.run(poll_device_processing(f.context, true));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // The first failure is only logged with its count; the second reaches the limit of 2 and decides
  // for a reboot.
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase, "GET poll failed (1/2)"));
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, kUpgradeBase,
                           "Device unreachable after 2 consecutive failures, assuming reboot"));
  // The message differs from "Device not responding, waiting for reboot...", which the silence
  // judgement reports with the same state and percent, so it shows which rule ended the wait.
  EXPECT_TRUE(reported(f.reports, UpgradeState::WaitingForReboot, 80, "Device disconnected, waiting for reboot..."));
}

}  // namespace
}  // namespace processing_sim_test
}  // namespace zarn::sdk
