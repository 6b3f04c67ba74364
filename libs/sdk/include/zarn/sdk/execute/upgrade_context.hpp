#pragma once
// The per-run context of the firmware executors: which device, and the timing settings the upgrade and rollback
// flows read, with their defaults in place. The rollback of a ZH2 waits longer for the device to come back. With it
// the per-device upgrade lock, progress and phase reporting, and the capability negotiation.
//
//   auto ctx = upgrade_context_new(device);
//   auto lock = acquire_upgrade_lock(device);          // UpgradeAlreadyInProgress while another run holds it
//   co_await negotiate_upgrade_capability(ctx, true, device.type_code());
//   report_progress(ctx, UpgradeState::Preparing, 3, "Initializing device...");

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zarn/client/manager/operation_lock.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"

namespace zarn::sdk {

struct UpgradeSettings {
  std::uint64_t chunk_size = 1400;  // bytes
  std::uint64_t chunk_timeout_ms = 1000;
  std::uint32_t chunk_max_attempts = 3;
  std::uint64_t reboot_reconnect_timeout_ms = 15000;
  std::uint64_t erase_reconnect_timeout_ms = 15000;
  std::uint64_t processing_idle_timeout_ms = 180000;
  std::uint64_t status_poll_interval_ms = 2000;
  std::uint32_t max_poll_failures = 3;
  // The rollback flow's.
  std::uint64_t slave_poll_interval_ms = 2000;
  std::uint64_t slave_rollback_timeout_ms = 120000;
  std::uint64_t slave_idle_grace_ms = 4000;
  std::uint64_t health_check_timeout_ms = 120000;
  std::uint64_t health_poll_interval_ms = 2000;
  std::uint64_t health_read_timeout_ms = 2000;
  std::uint64_t joints_online_timeout_ms = 30000;
  std::uint64_t joints_online_poll_ms = 500;
  std::uint64_t joints_settle_grace_ms = 2000;
  std::uint64_t master_restart_delay_ms = 2000;
  std::uint64_t master_reconnect_timeout_ms = 15000;
  std::uint64_t master_reconnect_interval_ms = 500;
  std::uint32_t snapshot_attempts = 3;
  std::uint64_t snapshot_retry_interval_ms = 1000;
  bool operator==(const UpgradeSettings&) const = default;
};

class SdkManager;

struct UpgradeContext {
  std::string device_name;
  std::string serial_number;
  std::optional<Device> device;  // dropped and replaced across reboots
  bool handle_flag = true;       // the connect-option flag the handle was opened with
  // Where the caller reached the device when it connected by address: it is looked for there again after a
  // reboot, besides the scan (which may not reach it).
  std::optional<std::string> address;
  std::optional<std::string> version_before, version_after;
  std::optional<std::chrono::steady_clock::time_point> started;
  UpgradePhase phase = UpgradePhase::Idle;
  UpgradeProgressCallback on_progress;  // null: reports are dropped
  std::optional<std::uint16_t> last_error_code;  // of the status the device-processing wait ended on
  std::optional<BundleUpgradeTarget> bundle_target;
  SdkManager* manager = nullptr;  // the one reconnects go through; null: the process-wide one
  UpgradeSettings settings;

  void start_upgrade_timer() { started = std::chrono::steady_clock::now(); }
  // Milliseconds since start_upgrade_timer; 0 before it.
  std::uint64_t elapsed_upgrade_ms() const;
  SdkManager& sdk_manager() const;
};

// The context with its defaults for the device.
UpgradeContext upgrade_context_new(const Device& device);
// The same with the bundle target of the 20 joints, device type 0, the main controller included.
UpgradeContext upgrade_context_default_bitmap(const Device& device);

// Held for a whole upgrade or rollback of one device; its release is logged.
class UpgradeLockGuard {
 public:
  UpgradeLockGuard(std::string device_name, client::OperationLock::Guard guard);
  // A guard moved from holds nothing, so that only the guard that holds the lock logs its release.
  UpgradeLockGuard(UpgradeLockGuard&& other) noexcept
      : device_name_(std::move(other.device_name_)), guard_(std::exchange(other.guard_, std::nullopt)) {}
  UpgradeLockGuard& operator=(UpgradeLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      device_name_ = std::move(other.device_name_);
      guard_ = std::exchange(other.guard_, std::nullopt);
    }
    return *this;
  }
  ~UpgradeLockGuard();
  void release();

 private:
  std::string device_name_;
  std::optional<client::OperationLock::Guard> guard_;
};
// Tried, never waited on: UpgradeAlreadyInProgress while another run of the device holds it.
std::expected<UpgradeLockGuard, SdkError> acquire_upgrade_lock(const Device& device);

// Hands the report to the context's callback, when one is set.
void report_progress(const UpgradeContext& context, UpgradeState state, std::uint8_t percent, std::string message);
void emit_upgrade_phase(UpgradeContext& context, UpgradePhase phase);

// The device-specific timings: a ZH2 (type known, code 2) 65 s erase, 5 failed polls and 30 s for the master's
// reconnect; every other device a 15 s erase and 3 failed polls.
void apply_device_upgrade_defaults(UpgradeSettings& settings, bool type_known, std::uint8_t type_code);
// The device-specific defaults, then the device's own polling tolerance (clamped to 1..30) when it offers
// "upgrade_capability"; never fails.
asio::awaitable<void> negotiate_upgrade_capability(UpgradeContext& context, bool type_known, std::uint8_t type_code);

// The device's "firmware_version" into version_before (or version_after); left unset, and logged, when the device has
// none to give; nothing at all without a device handle.
asio::awaitable<void> read_firmware_version(UpgradeContext& context, bool after);

struct RollbackContext {
  UpgradeContext context;
  std::uint32_t reserved = 0;
};

// A ZH2 (device information of type 2) allows 5 failed polls, 30 s for the master's reconnect and 65 s for the
// erase phase's; every other device 3 failed polls and 15 s for the erase phase.
RollbackContext rollback_context_for_device(const Device& device);

}  // namespace zarn::sdk
