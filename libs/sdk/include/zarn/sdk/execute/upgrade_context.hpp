#pragma once
// The per-run context of the firmware executors: which device, and the timing settings the upgrade and rollback
// flows read, with their defaults in place. The rollback of a ZH2 waits longer for the device to come back.

#include <cstdint>
#include <optional>
#include <string>

#include "zarn/sdk/device/device.hpp"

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

struct UpgradeContext {
  std::string device_name;
  std::string serial_number;
  std::optional<Device> device;  // dropped and replaced across reboots
  bool handle_flag = true;       // the connect-option flag the handle was opened with
  UpgradeSettings settings;
};

// The context with its defaults for the device.
UpgradeContext upgrade_context_new(const Device& device);

struct RollbackContext {
  UpgradeContext context;
  std::uint32_t reserved = 0;
};

// A ZH2 (device information of type 2) allows 5 failed polls, 30 s for the master's reconnect and 65 s for the
// erase phase's; every other device 3 failed polls and 15 s for the erase phase.
RollbackContext rollback_context_for_device(const Device& device);

}  // namespace zarn::sdk
