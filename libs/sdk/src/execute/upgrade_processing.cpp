// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/upgrade_processing.hpp"

#include <algorithm>

#include "execute/upgrade_log.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"

namespace zarn::sdk {
namespace {

using core::schemas::UpgradeStateInner;
using core::schemas::UpgradeStatusResponse;
// This bounds one read, not the whole wait. A round of poll_device_processing that reads both
// status and version can spend it twice, so up to about 4 s on top of the poll interval.
constexpr auto kPollLimit = std::chrono::seconds(2);
constexpr std::uint8_t kRebootPercent = 80;
constexpr auto kVersionCheckPause = std::chrono::seconds(1);

// Scales a 0 to 100 progress into a 20-point slice of the overall bar and drops the fraction: 50
// gives 10, 99 gives 19. Even an input of 255 gives only 51, so the cast back to a byte cannot
// overflow.
std::uint8_t fifth_of(std::uint8_t progress) {
  return static_cast<std::uint8_t>(std::clamp(static_cast<float>(progress) * 0.2f, 0.0f, 255.0f));
}

// The result always holds a value, which is why callers may dereference it directly. The inner
// true means that the caller has to wait for a reboot and reconnect.
ProcessingDecision reboot_expected(const UpgradeContext& context, std::string message) {
  report_progress(context, UpgradeState::WaitingForReboot, kRebootPercent, std::move(message));
  return std::expected<bool, SdkError>(true);
}

// One GET of the status on the blocking pool, given up after kPollLimit; none when it failed or ran out of time.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> poll_status(const Device& device) {
  // The lambda captures its own copy of the device, so the job does not depend on the caller's
  // reference while it runs on another thread.
  auto job = rt::spawn_blocking([device] { return read_upgrade_status(device); });
  auto r = co_await rt::select_biased(job.on_join(), rt::on_sleep(kPollLimit));
  if (r.index() != 0) co_return std::nullopt;
  auto& joined = std::get<0>(r);
  // Two layers can fail here, the job itself and the read inside it. Both become an empty result,
  // which the poll loop counts as one failed poll, just like a time-out.
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

// Whether the device reports a firmware version other than the one it ran before the transfer, read within
// kPollLimit: a device behind a router that keeps the link through its reboot answers Idle again at once, and
// only its version tells that it restarted.
asio::awaitable<bool> runs_other_version(const UpgradeContext& context) {
  // Without a version from before the transfer there is nothing to compare with. The answer is
  // then false, and an Idle device is left to the idle limit in check_upgrade_started.
  if (!context.device || !context.version_before) co_return false;
  auto job = rt::spawn_blocking([device = *context.device] { return read_firmware_version(device); });
  auto r = co_await rt::select_biased(job.on_join(), rt::on_sleep(kPollLimit));
  if (r.index() != 0) co_return false;
  auto& joined = std::get<0>(r);
  // A failed read counts as "not restarted", so only a version that was really read and differs
  // can end the wait early.
  co_return joined && *joined && !core::versions_equal(**joined, *context.version_before);
}

}  // namespace

// Turns one status into a decision: empty means keep polling, true means a reboot follows, false
// means finished without one, and an error ends the upgrade. It keeps no state between calls;
// whatever depends on earlier answers is settled in poll_device_processing before this is called.
ProcessingDecision handle_upgrade_status(const UpgradeContext& context, const UpgradeStatusResponse& status,
                                         std::uint8_t base, bool report_done) {
  const auto p = status.progress;
  switch (status.state) {
    case UpgradeStateInner::Idle: return std::nullopt;
    case UpgradeStateInner::Receiving:
      report_progress(context, UpgradeState::Transferring, static_cast<std::uint8_t>(base + fifth_of(p)),
                      fmt::format("Device receiving {}%", p));
      return std::nullopt;
    case UpgradeStateInner::Upgrading:
      // Writing covers 60 to 80 percent: a device at 50% shows 70, and at 100% it shows 80, the
      // same value reboot_expected reports next.
      report_progress(context, UpgradeState::Writing, static_cast<std::uint8_t>(60 + fifth_of(p)),
                      fmt::format("Device upgrading {}%", p));
      return std::nullopt;
    case UpgradeStateInner::Rebooting:
      rt::log::info(detail::kUpgradeBaseTarget, "Device entering reboot state");
      return reboot_expected(context, "Device preparing to reboot...");
    case UpgradeStateInner::Failed: {
      const auto description = upgrade_error_description(status.error_code);
      rt::log::error(detail::kUpgradeBaseTarget, "Device upgrade failed: {}", description);
      return std::expected<bool, SdkError>(
          std::unexpected(SdkError::internal(fmt::format("Device upgrade failed: {}", description))));
    }
    case UpgradeStateInner::Completed:
      rt::log::info(detail::kUpgradeBaseTarget, "Device upgrade completed without reboot (all targets version-matched)");
      // transfer_image passes false for report_done because finish_upgrade still has to check the
      // connection and read the version before it reports Done itself.
      if (report_done) report_progress(context, UpgradeState::Done, 100, "Upgrade completed (no reboot needed)");
      return std::expected<bool, SdkError>(false);
    // These states are logged and polling goes on. They do not count as progress, so the idle
    // limit keeps running while a device stays in them.
    case UpgradeStateInner::Erasing:
    case UpgradeStateInner::Ready:
      rt::log::warn(detail::kUpgradeBaseTarget, "Unexpected state {} during device processing", upgrade_state_inner_name(status.state));
      return std::nullopt;
  }
  return std::nullopt;
}

// Decides whether the device has been quiet for too long. The window opens at tracker.start and
// moves forward with each progress answer, so a long upgrade is not cut off while it keeps
// reporting. With a limit of 30000 ms and the last progress at 50 s, the wait ends at 80 s.
ProcessingDecision check_upgrade_started(const UpgradeContext& context, const ProcessingTracker& tracker,
                                         ProcessingTracker::Clock::time_point now) {
  const auto limit = std::chrono::milliseconds(context.settings.processing_idle_timeout_ms);
  const auto since = tracker.last_progress.value_or(tracker.start);
  if (now - since < limit) return std::nullopt;
  const double seconds = std::chrono::duration<double>(limit).count();
  // It is an error only if the device answered, never showed progress and missed no poll at all. A
  // single missed poll may have been the reboot itself, so that case falls through to the reboot
  // assumption below.
  if (!tracker.had_progress && tracker.saw_status && !tracker.had_failure) {
    auto text = fmt::format(
        "Device did not start the upgrade: upgrade_status stayed Idle for {:.0f}s after the firmware was transferred",
        seconds);
    rt::log::error(detail::kUpgradeBaseTarget, "{}", text);
    return std::expected<bool, SdkError>(std::unexpected(SdkError::internal(std::move(text))));
  }
  if (!tracker.had_progress) {
    rt::log::info(detail::kUpgradeBaseTarget, "No upgrade_status response for {:.0f}s, assuming device is rebooting", seconds);
    return reboot_expected(context, "Device not responding, waiting for reboot...");
  }
  rt::log::info(detail::kUpgradeBaseTarget, "Idle timeout ({:.0f}s) exceeded since last progress, assuming device is rebooting", seconds);
  return reboot_expected(context, "Timeout, device may be rebooting...");
}

asio::awaitable<std::expected<bool, SdkError>> poll_device_processing(UpgradeContext& context, bool report_done) {
  const auto max_failures = context.settings.max_poll_failures;
  rt::log::info(detail::kUpgradeBaseTarget, "Waiting for device processing (GET poll mode, max_failures={})", max_failures);
  const auto base = phase_base_percent(UpgradePhase::WaitingDevice);
  ProcessingTracker tracker;
  // Set to the current time so that the first Idle answer checks the version at once; later checks
  // are spaced by kVersionCheckPause.
  auto version_check = ProcessingTracker::Clock::now();
  while (true) {
    // Checked at the top so that the paths that use continue pass through it too. Without that, a
    // device that keeps sending undecodable answers would hold the loop forever.
    if (auto decided = check_upgrade_started(context, tracker, ProcessingTracker::Clock::now())) co_return *decided;
    co_await rt::sleep(std::chrono::milliseconds(context.settings.status_poll_interval_ms));
    if (!context.device) co_return true;
    auto payload = co_await poll_status(*context.device);
    if (!payload) {
      ++tracker.failures;
      tracker.had_failure = true;
      rt::log::info(detail::kUpgradeBaseTarget, "GET poll failed ({}/{})", tracker.failures, max_failures);
      if (tracker.failures >= max_failures) {
        rt::log::info(detail::kUpgradeBaseTarget, "Device unreachable after {} consecutive failures, assuming reboot", tracker.failures);
        co_return *reboot_expected(context, "Device disconnected, waiting for reboot...");
      }
      continue;
    }
    // Only the consecutive count is cleared; had_failure stays set for the rest of the wait. With
    // a limit of 3, two misses, an answer and two more misses do not end the loop.
    tracker.failures = 0;
    tracker.saw_status = true;
    auto status = core::deserialize_postcard<UpgradeStatusResponse>(*payload);
    if (!status) continue;
    rt::log::info(detail::kUpgradeBaseTarget, "Device status: {}, progress: {}", upgrade_state_inner_name(status->state), status->progress);
    // Any answer in these states renews the idle window, even if its percentage has not moved.
    if (status->state == UpgradeStateInner::Receiving || status->state == UpgradeStateInner::Upgrading) {
      tracker.had_progress = true;
      tracker.last_progress = ProcessingTracker::Clock::now();
    }
    // Must come before handle_upgrade_status, which takes Idle as "keep polling" and would leave a
    // restarted device to run into the idle limit.
    if (tracker.had_progress && status->state == UpgradeStateInner::Idle) {
      rt::log::info(detail::kUpgradeBaseTarget, "Device reports Idle after processing, assuming it already rebooted");
      co_return *reboot_expected(context, "Device restarted, reconnecting...");
    }
    // Before any progress, Idle is ambiguous: the device may not have started yet, or it may
    // already be back from a fast reboot. The version settles which.
    if (status->state == UpgradeStateInner::Idle && ProcessingTracker::Clock::now() >= version_check) {
      version_check = ProcessingTracker::Clock::now() + kVersionCheckPause;
      if (co_await runs_other_version(context)) {
        rt::log::info(detail::kUpgradeBaseTarget, "Device reports Idle on another firmware version, assuming it already rebooted");
        co_return *reboot_expected(context, "Device restarted, reconnecting...");
      }
    }
    if (auto decided = handle_upgrade_status(context, *status, base, report_done)) {
      // Stored before returning so that the caller can still read the device's own code, since the
      // returned error carries it only as text.
      context.last_error_code = status->error_code;
      co_return *decided;
    }
  }
}

}  // namespace zarn::sdk
