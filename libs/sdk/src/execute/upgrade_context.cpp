// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/upgrade_context.hpp"

#include "execute/upgrade_log.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {
namespace {


}  // namespace

std::uint64_t UpgradeContext::elapsed_upgrade_ms() const {
  if (!started) return 0;
  const auto d = std::chrono::steady_clock::now() - *started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

SdkManager& UpgradeContext::sdk_manager() const { return manager ? *manager : SdkManager::instance(); }

UpgradeContext upgrade_context_new(const Device& device) {
  UpgradeContext c;
  c.device_name = device.client_device()->alias();
  c.serial_number = device.name();
  c.device = device;
  c.handle_flag = device.shared();
  c.address = device.client_device()->requested_address();
  return c;
}

UpgradeContext upgrade_context_default_bitmap(const Device& device) {
  auto c = upgrade_context_new(device);
  c.bundle_target = BundleUpgradeTarget{.device_type = 0, .bitmap = kDefaultNodeBitmap, .upgrade_self = true};
  return c;
}

RollbackContext rollback_context_for_device(const Device& device) {
  RollbackContext out{upgrade_context_new(device), 0};
  const auto& info = device.client_device()->device_info();
  const bool known = info && info->device_type <= 0xFF;
  apply_device_upgrade_defaults(out.context.settings, known, known ? static_cast<std::uint8_t>(info->device_type) : 0);
  return out;
}

UpgradeLockGuard::UpgradeLockGuard(std::string device_name, client::OperationLock::Guard guard)
    : device_name_(std::move(device_name)), guard_(std::move(guard)) {}

UpgradeLockGuard::~UpgradeLockGuard() { release(); }

void UpgradeLockGuard::release() {
  if (!guard_) return;
  guard_.reset();
  rt::log::info(detail::kUpgradeBaseTarget, "Upgrade lock released for device '{}'", device_name_);
}

std::expected<UpgradeLockGuard, SdkError> acquire_upgrade_lock(const Device& device) {
  const auto& name = device.client_device()->alias();
  auto guard = device.client_device()->upgrade_guard().try_acquire();
  if (!guard) {
    rt::log::warn(detail::kUpgradeBaseTarget, "Upgrade lock denied for device '{}': upgrade already in progress", name);
    return std::unexpected(SdkError::upgrade_already_in_progress(name));
  }
  rt::log::info(detail::kUpgradeBaseTarget, "Upgrade lock acquired for device '{}'", name);
  return UpgradeLockGuard(name, std::move(*guard));
}

void report_progress(const UpgradeContext& context, UpgradeState state, std::uint8_t percent, std::string message) {
  if (!context.on_progress) return;
  context.on_progress(UpgradeProgress{std::move(message), static_cast<std::uint8_t>(state), percent});
}

void emit_upgrade_phase(UpgradeContext& context, UpgradePhase phase) {
  rt::log::debug(detail::kUpgradeBaseTarget, "Upgrade phase: {} -> {}", upgrade_phase_name(context.phase), upgrade_phase_name(phase));
  context.phase = phase;
}

void apply_device_upgrade_defaults(UpgradeSettings& s, bool type_known, std::uint8_t type_code) {
  if (type_known && type_code == kDeviceZh2) {
    s.erase_reconnect_timeout_ms = 65000;
    s.max_poll_failures = 5;
    s.master_reconnect_timeout_ms = 30000;
  } else {
    s.erase_reconnect_timeout_ms = 15000;
    s.max_poll_failures = 3;
  }
}

asio::awaitable<void> negotiate_upgrade_capability(UpgradeContext& context, bool type_known, std::uint8_t type_code) {
  apply_device_upgrade_defaults(context.settings, type_known, type_code);
  if (!context.device) {
    rt::log::warn(detail::kUpgradeBaseTarget, "No device handle, skipping capability negotiation");
    co_return;
  }
  // Named, not a temporary of the co_await: GCC 12 may destroy such a temporary's captures twice.
  auto read = [device = *context.device] { return read_upgrade_capability(device); };
  auto joined = co_await on_blocking_pool(std::move(read));
  if (!joined) {
    rt::log::warn(detail::kUpgradeBaseTarget, "Capability negotiation blocking task join error: {}, using device-specific defaults",
              joined.error().to_string());
    co_return;
  }
  if (!*joined) {
    rt::log::info(detail::kUpgradeBaseTarget, "No upgrade_capability resource, using device-specific defaults");
    co_return;
  }
  auto cap = core::deserialize_postcard<core::schemas::UpgradeCapability>(**joined);
  if (!cap) {
    rt::log::warn(detail::kUpgradeBaseTarget, "Failed to deserialize upgrade_capability: {}, using device-specific defaults",
              core::to_string(cap.error()));
    co_return;
  }
  context.settings.max_poll_failures = clamp_poll_failures(cap->max_poll_failures);
  rt::log::info(detail::kUpgradeBaseTarget, "Negotiated upgrade capability: version={}, max_poll_failures={}", cap->version,
            context.settings.max_poll_failures);
}

asio::awaitable<void> read_firmware_version(UpgradeContext& context, bool after) {
  if (!context.device) co_return;
  const std::string_view when = after ? "after upgrade" : "before upgrade";
  auto read = [device = *context.device] { return read_firmware_version(device); };
  auto joined = co_await on_blocking_pool(std::move(read));
  if (!joined || !*joined) {
    rt::log::info(detail::kUpgradeBaseTarget, "Firmware version {}: unavailable (resource missing or device not answering)", when);
    co_return;
  }
  rt::log::info(detail::kUpgradeBaseTarget, "Firmware version {}: {}", when, **joined);
  (after ? context.version_after : context.version_before) = std::move(**joined);
}

}  // namespace zarn::sdk
