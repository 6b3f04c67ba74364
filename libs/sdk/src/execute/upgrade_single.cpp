// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The single-device upgrade and the steps the bundle upgrade shares with it.
#include "execute/upgrade_entry.hpp"

#include "execute/upgrade_log.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/session_liveness.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/upgrade_erase.hpp"
#include "zarn/sdk/execute/upgrade_processing.hpp"
#include "zarn/sdk/execute/upgrade_reconnect.hpp"
#include "zarn/sdk/execute/upgrade_transfer.hpp"

namespace zarn::sdk {
namespace {

// The session's heartbeat-failure limit, raised for the erase (a device that erases may stop answering) and set
// back on whatever handle the context holds when the guard goes, which may be a reconnect's new one.
class RaisedHeartbeatLimit {
 public:
  RaisedHeartbeatLimit(UpgradeContext& context, const Device& device) : context_(context) {
    // The current limit has to be read before it is replaced, as it is the value the destructor
    // puts back.
    kept_ = client::session_timeout_count(*device.client_device());
    // Derived from the erase time-out in whole seconds plus 2: 30000 ms gives a limit of 32
    // failures.
    const auto raised = context.settings.erase_reconnect_timeout_ms / 1000 + 2;
    client::set_session_timeout_count(*device.client_device(), static_cast<std::uint32_t>(raised));
  }
  // Not copyable, since a second guard would put the old limit back while the first still needs
  // the raised one.
  RaisedHeartbeatLimit(const RaisedHeartbeatLimit&) = delete;
  RaisedHeartbeatLimit& operator=(const RaisedHeartbeatLimit&) = delete;
  ~RaisedHeartbeatLimit() {
    // The context may hold no device by now, for example after a reconnect that failed; then there
    // is no session to set back. The guard keeps a reference, so the context must outlive it.
    if (context_.device) client::set_session_timeout_count(*context_.device->client_device(), kept_);
  }

 private:
  UpgradeContext& context_;
  std::uint32_t kept_ = 0;
};

// On the Zenoh road the hand's token goes with its reboot too: the watcher of the connection being replaced reports
// the bridge down and lets that connection go, which is no news to anyone watching the upgrade.
class ExpectedBridgeLoss {
 public:
  // The road is tested once, here, so the guard has to be built while the context still holds its
  // device. Built after wait_device_reboot has reset it, it would silence nothing.
  explicit ExpectedBridgeLoss(const UpgradeContext& context) {
    if (context.device && client::zenoh_backend_of(context.device->client_device()->backend()) != nullptr) {
      quiet_.emplace(std::vector<std::string>{"zarn_client::zenoh::watcher", "zarn_sdk::manager"}, rt::log::Level::Info);
    }
  }

 private:
  // Stays empty off the Zenoh road; otherwise the demotion lasts exactly as long as this guard.
  std::optional<rt::log::Demotion> quiet_;
};

}  // namespace

// The order decides who wins. Negotiation with the device comes first, then the caller's chunk
// size replaces the setting, and the tune callback runs last so that it can override both. The
// progress callback is attached at the end, so it takes effect only after the negotiation.
asio::awaitable<void> prepare_upgrade_context(UpgradeContext& context, const UpgradeRunSetup& setup, bool type_known,
                                              std::uint8_t type_code) {
  if (setup.options && setup.options->manager) context.manager = setup.options->manager;
  auto negotiate = negotiate_upgrade_capability(context, type_known, type_code);
  co_await std::move(negotiate);
  if (setup.chunk_size) context.settings.chunk_size = *setup.chunk_size;
  if (setup.options && setup.options->tune) setup.options->tune(context.settings);
  context.on_progress = setup.on_progress;
}

// Runs version read, erase, transfer and device processing in that order and stops at the first
// error. On success, true means the device is rebooting and false that it finished without a
// reboot; finish_upgrade takes that value.
asio::awaitable<std::expected<bool, SdkError>> transfer_image(UpgradeContext& context,
                                                              std::span<const std::uint8_t> image) {
  // Has to run before the erase: poll_device_processing later compares version_before with what
  // the device reports to notice a restart.
  auto before = read_firmware_version(context, false);
  co_await std::move(before);

  emit_upgrade_phase(context, UpgradePhase::WaitingErase);
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  {
    // The inner scope ends both guards as soon as the erase is over, on the error path too. The
    // chunks are then sent under the normal heartbeat limit and with link errors logged at their
    // usual level.
    const RaisedHeartbeatLimit raised(context, *context.device);
    const auto quiet = detail::expected_link_loss();
    auto erase = erase_phase(context, static_cast<std::uint32_t>(image.size()));
    auto erased = co_await std::move(erase);
    if (!erased) co_return std::unexpected(std::move(erased.error()));
  }

  emit_upgrade_phase(context, UpgradePhase::Transferring);
  auto send = send_image_chunks(context, image);
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  emit_upgrade_phase(context, UpgradePhase::WaitingDevice);
  // From here the link may drop again because the device processes the image and restarts, so the
  // demotion is taken a second time.
  const auto quiet = detail::expected_link_loss();
  const ExpectedBridgeLoss bridge_quiet(context);
  auto poll = poll_device_processing(context, false);
  co_return co_await std::move(poll);
}

// Brings the connection back, reads the new version and only then reports Done. An error while
// reconnecting is returned without a Done, so a progress callback that sees 100 percent knows that
// the device answered again.
asio::awaitable<std::expected<UpgradeVersions, SdkError>> finish_upgrade(UpgradeContext& context, bool reboot,
                                                                         std::string_view target,
                                                                         std::string_view label) {
  // Both guards come before the wait because wait_device_reboot clears context.device, which
  // ExpectedBridgeLoss looks at when it is built.
  const auto quiet = detail::expected_link_loss();
  const ExpectedBridgeLoss bridge_quiet(context);
  if (reboot) {
    emit_upgrade_phase(context, UpgradePhase::WaitingReboot);
    auto wait = wait_device_reboot(context);
    auto back = co_await std::move(wait);
    if (!back) co_return std::unexpected(std::move(back.error()));
  } else {
    rt::log::info(target, "Device completed without reboot, skipping wait_reboot");
    // Without a reboot the connection is normally kept; refresh_connection replaces it only when
    // its sharing differs from the context's handle_flag.
    auto refresh = refresh_connection(context);
    auto refreshed = co_await std::move(refresh);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  }
  auto after = read_firmware_version(context, true);
  co_await std::move(after);

  emit_upgrade_phase(context, UpgradePhase::Done);
  // Read once so that the message, the log and the result agree. It includes the reconnect and the
  // version read; 12345 ms is shown as "12.3s".
  const std::uint64_t t = context.elapsed_upgrade_ms();
  report_progress(context, UpgradeState::Done, 100,
                  fmt::format("Upgrade completed in {:.1f}s", static_cast<double>(t) / 1000.0));
  rt::log::info(target, "{} completed for {} in {}ms", label, context.device_name, t);
  // A device that answers an empty text has not told its version.
  auto known = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
  co_return UpgradeVersions{known(context.version_before), known(context.version_after), t};
}

// The image is taken by value and lives in the coroutine frame, so the span handed to
// transfer_image stays valid across every suspension. The device and the setup are references and
// must outlive the awaited call.
asio::awaitable<std::expected<UpgradeVersions, SdkError>> run_simple_upgrade(const Device& device,
                                                                             std::vector<std::uint8_t> image,
                                                                             const UpgradeRunSetup& setup) {
  UpgradeContext context = upgrade_context_new(device);
  const auto info = device.client_device()->device_info();
  const bool known = info.has_value();
  // A type code of 0 stands in when the device gave no information; the flag beside it tells that
  // apart from a real code.
  auto prepare = prepare_upgrade_context(context, setup, known, known ? static_cast<std::uint8_t>(info->device_type) : 0);
  co_await std::move(prepare);
  // Started after the preparation, so the negotiation does not count towards the reported
  // duration.
  context.start_upgrade_timer();
  emit_upgrade_phase(context, UpgradePhase::Preparing);
  report_progress(context, UpgradeState::Preparing, 0, "Preparing...");

  // Refused before the erase, so an empty image leaves the firmware on the device untouched.
  if (image.empty()) co_return std::unexpected(SdkError::internal("Firmware data is empty"));
  rt::log::info(detail::kUpgradeSimpleTarget, "Starting upgrade for {} ({}), firmware size: {} bytes", context.device_name,
                context.serial_number, image.size());
  report_progress(context, UpgradeState::Preparing, 2, fmt::format("Firmware size: {} bytes", image.size()));

  auto transfer = transfer_image(context, image);
  auto reboot = co_await std::move(transfer);
  if (!reboot) co_return std::unexpected(std::move(reboot.error()));
  auto finish = finish_upgrade(context, *reboot, detail::kUpgradeSimpleTarget, "Upgrade");
  co_return co_await std::move(finish);
}

}  // namespace zarn::sdk
