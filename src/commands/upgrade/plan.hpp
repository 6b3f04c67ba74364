#pragma once
// Planning an installation from the catalog: what each target runs, which version it gets, and in how many
// steps. Planning reads devices and the catalog; it never writes to a device.
//
//   auto planned = plan_all_devices(env, targets, requested, args.force);
//   // planned.plans: the devices to flash; planned.rows: the devices that end here (skipped or failed)

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "commands/upgrade/catalog.hpp"
#include "console/output_mode.hpp"
#include "device/manager.hpp"
#include "error/error.hpp"
#include "grammar/cli.hpp"
#include "report/upgrade.hpp"

namespace zarn::cli::upgrade {

// What planning learns from a device.
struct GatheredDevice {
  std::string sn;
  report::FirmwareQuery identity;
  std::optional<std::string> current;  // the firmware version of the device-information record
  std::uint8_t type_code = 0;          // 1 glove, 2 ZH2, 3 ZH1, 0 unknown
};

// One installation on one device.
struct PlanStep {
  // How the device is reached, as planning reached it: a target given by address stays one up to the flash.
  TargetArgs target = {};
  std::string sn;
  report::FirmwareQuery identity;
  report::FirmwareInfo firmware;
  std::optional<std::string> before;
  bool downgrade = false;
  std::optional<std::string> transition_target;  // set on the step that installs the transition version
  std::optional<std::string> requires_at_least;  // the version the device must run before this step
  bool hand = false;                               // not a glove: its road may change across 2.7
};

// One step, or the transition step followed by the target step.
using DevicePlan = std::vector<PlanStep>;

// A device that could not be read: the row's serial number (the target's label when no device was reached) and
// firmware before.
struct GatherFailure {
  Error error;
  std::string sn;
  std::optional<std::string> firmware_before;
};

// The firmware version of the device-information record; none without one.
std::optional<std::string> device_firmware_version(const device::ConnectedDevice& device);

// Connects with shared access under `label`, reads the device, and disconnects again ("disconnect failed: {}"
// is only a warning). Blocks its thread.
std::expected<GatheredDevice, GatherFailure> gather_upgrade_device(device::DeviceManager& manager,
                                                                   const TargetArgs& target, const std::string& label,
                                                                   OutputMode mode);

struct PlanOptions {
  // How long one device's reading may take. Past it the reading is left running and the process will not wait
  // for it at exit.
  std::chrono::milliseconds limit{300'000};
  CatalogOptions catalog = {};
};

using PlanOutcome = std::variant<DevicePlan, report::UpgradeRow>;

// The plan of one target, or its final row: skipped (already on the version, ahead of the catalog) or failed.
PlanOutcome plan_device_upgrade(const CommandEnv& env, const TargetArgs& target,
                                const std::optional<std::string>& requested, bool force, const PlanOptions& options = {});
// The version rules on what was read from a device: the catalog look-up and everything after it.
PlanOutcome plan_gathered_device(const GatheredDevice& device, const std::optional<std::string>& requested, bool force,
                                 OutputMode mode, const CatalogOptions& catalog = {});

struct PlannedDevices {
  std::vector<DevicePlan> plans;
  std::vector<report::UpgradeRow> rows;
};
// One target after the other; each list in target order.
PlannedDevices plan_all_devices(const CommandEnv& env, const std::vector<TargetArgs>& targets,
                                const std::optional<std::string>& requested, bool force,
                                const PlanOptions& options = {});

}  // namespace zarn::cli::upgrade
