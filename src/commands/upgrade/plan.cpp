/*
 * Turns each target into either a list of flashing steps or a finished report row. Targets are
 * handled one after the other: plan_device_upgrade runs the connect, read and disconnect sequence
 * under a time limit, then passes the data it gathered to plan_gathered_device, which applies the
 * version rules without a device session. Failures become rows instead of ending the loop, so one
 * unreadable device does not stop the planning of the next.
 */
#include "commands/upgrade/plan.hpp"

#include <compare>

#include "commands/upgrade/bounded.hpp"
#include "commands/upgrade/flash.hpp"
#include "commands/upgrade/flash_rules.hpp"
#include "commands/upgrade/identity.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "infra/process_exit.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/semver.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::upgrade {

namespace {

constexpr std::uint8_t kGloveCode = 1;

std::expected<report::FirmwareQuery, Error> identity_of(const device::ConnectedDevice& device) {
  if (device.sdk() == nullptr) return fail("device has no SDK handle");
  return read_firmware_identity(*device.sdk());
}

// Reading a device that stops answering must not hold the command past the limit.
std::optional<BoundedResult<std::expected<GatheredDevice, GatherFailure>>> gather_within(
    device::DeviceManager& manager, const TargetArgs& target, std::string label, OutputMode mode,
    std::chrono::milliseconds limit) {
  // The target and label are captured by value because the reading may outlast this call once the
  // limit has passed. The manager is captured by reference and so has to outlive the reading, not
  // just this function.
  return run_within(limit, [&manager, target, label = std::move(label), mode] {
    return gather_upgrade_device(manager, target, label, mode);
  });
}

}  // namespace

std::optional<std::string> device_firmware_version(const device::ConnectedDevice& device) {
  const sdk::Device* sdk = device.sdk();
  if (sdk == nullptr || !sdk->client_device()->device_info()) return std::nullopt;
  return sdk->client_device()->device_info()->firmware_version;
}

std::expected<GatheredDevice, GatherFailure> gather_upgrade_device(device::DeviceManager& manager,
                                                                   const TargetArgs& target, const std::string& label,
                                                                   OutputMode mode) {
  auto connected = device::connect_device({manager, mode}, target, label);
  if (!connected) return std::unexpected(GatherFailure{std::move(connected.error()), device::target_label(target), {}});
  GatheredDevice gathered;
  gathered.sn = (*connected)->serial_number();
  gathered.current = device_firmware_version(**connected);
  gathered.type_code = (*connected)->device_type_code();
  // The identity needs the live SDK handle, so it is read before the session closes. Its error is
  // looked at only after the close, so that a failed reading does not leave the session open.
  auto identity = identity_of(**connected);
  device::close_device_session(manager, std::move(*connected));
  if (!identity) return std::unexpected(GatherFailure{std::move(identity.error()), gathered.sn, gathered.current});
  gathered.identity = std::move(*identity);
  return gathered;
}

PlanOutcome plan_gathered_device(const GatheredDevice& device, const std::optional<std::string>& requested, bool force,
                                 OutputMode mode, const CatalogOptions& catalog_options) {
  const auto& current = device.current;
  // Failures from here on keep the serial number and the version read from the device, so the row
  // still says what it was running.
  auto failed = [&](Error error) -> PlanOutcome { return failed_upgrade_row(device.sn, current, std::move(error)); };

  auto catalog = fetch_firmware_catalog(!is_machine(mode), device.identity, catalog_options);
  if (!catalog) return failed(std::move(catalog.error()));
  auto chosen = select_firmware(*catalog, requested);
  if (!chosen) return failed(std::move(chosen.error()));
  const std::string& target = chosen->version;

  // An unknown current version does not count as equal, so such a device goes on to be planned.
  // With force, the same version is installed again.
  if (!force && current && core::versions_equal(*current, target)) {
    return skipped_upgrade_row(device.sn, current, "already on " + target);
  }
  // The target is the left operand, so a negative order means going back: target 0.13.0 against
  // current 0.14.0 is a downgrade. When the current version is unknown there is no order, and the
  // step is not marked as a downgrade.
  const auto order = current ? core::compare_versions(target, *current) : std::nullopt;
  const bool downgrade = order && *order < 0;
  // Only an implicit choice is held back. An explicitly requested 0.13.0 on a device at 0.14.0 is
  // planned without force and marked as a downgrade further down.
  if (!requested && downgrade && !force) {
    return skipped_upgrade_row(device.sn, current,
                               "firmware " + *current + " is ahead of latest " + target + " (use --force to downgrade)");
  }

  const bool glove = device.type_code == kGloveCode;
  if (transition_version_unknown(glove, current, target)) {
    return failed(Error("cannot determine firmware version required for this upgrade"));
  }
  DevicePlan plan;
  // Both steps of a two-step plan carry the version found at planning time as `before`, not the
  // version the first step leaves behind. The target built here goes by serial number;
  // plan_device_upgrade replaces it with the caller's.
  const auto step = [&](report::FirmwareInfo firmware) {
    return PlanStep{.target = {.sn = device.sn, .address = {}, .handedness = {}}, .sn = device.sn, .identity = device.identity, .firmware = std::move(firmware), .before = current,
                    .downgrade = false, .transition_target = {}, .requires_at_least = {}, .hand = !glove};
  };
  if (crosses_transition_version(glove, current, target)) {
    auto transition = select_firmware(*catalog, std::string(kTransitionVersion));
    // The transition package must carry a type code that the serial number begins with. If it is
    // missing or does not match, the whole plan fails, because the target step must not go ahead
    // without the transition step.
    if (!transition || !std::string_view(device.sn).starts_with(transition->device_type_code)) {
      return failed(Error("firmware unavailable for this device"));
    }
    plan.push_back(step(std::move(*transition)));
    plan.back().transition_target = std::string(kTransitionVersion);
  }
  // Copied, not moved: `target` refers to the version string inside `chosen` and is compared again
  // below. Only this last step takes the downgrade mark.
  plan.push_back(step(*chosen));
  plan.back().downgrade = downgrade;
  // The comparison is strict, so a glove going exactly to the transition version gets no
  // requirement. The requirement is set whether or not a transition step was added above.
  if (const auto above = core::compare_versions(target, kTransitionVersion); glove && above && *above > 0) {
    plan.back().requires_at_least = std::string(kTransitionVersion);
  }
  return plan;
}

PlanOutcome plan_device_upgrade(const CommandEnv& env, const TargetArgs& target,
                                const std::optional<std::string>& requested, bool force, const PlanOptions& options) {
  auto spinner = device::connecting_spinner(env.output_mode, target);
  auto job = gather_within(device_manager(env), target, upgrade_operation_id(), env.output_mode, options.limit);
  spinner.finish_and_clear();
  // No serial number is known when the limit passes or the task panics, so both rows are named by
  // the target's label.
  if (!job) {
    infra::set_exit_without_waiting();
    return failed_upgrade_row(device::target_label(target), std::nullopt, upgrade_deadline_error());
  }
  if (auto* panicked = std::get_if<Panicked>(&*job)) {
    return failed_upgrade_row(device::target_label(target), std::nullopt,
                              Error("device connect task panicked: " + panicked->what));
  }
  auto& gathered = std::get<0>(*job);
  if (!gathered) {
    return failed_upgrade_row(gathered.error().sn, gathered.error().firmware_before, std::move(gathered.error().error));
  }
  auto planned = plan_gathered_device(*gathered, requested, force, env.output_mode, options.catalog);
  if (auto* plan = std::get_if<DevicePlan>(&planned)) {
    // Puts back the target as the caller gave it, in both steps if there are two, so that flashing
    // reaches the device the same way planning did.
    for (auto& step : *plan) step.target = target;
  }
  return planned;
}

PlannedDevices plan_all_devices(const CommandEnv& env, const std::vector<TargetArgs>& targets,
                                const std::optional<std::string>& requested, bool force, const PlanOptions& options) {
  PlannedDevices out;
  for (const auto& target : targets) {
    auto outcome = plan_device_upgrade(env, target, requested, force, options);
    if (auto* plan = std::get_if<DevicePlan>(&outcome)) {
      out.plans.push_back(std::move(*plan));
    } else {
      out.rows.push_back(std::get<report::UpgradeRow>(std::move(outcome)));
    }
  }
  return out;
}

}  // namespace zarn::cli::upgrade
