/*
 * Turns the options of an upgrade into the list of devices to work on. The entry points differ in
 * what they do without a selector or type, and share the same scan and filter. A scan result is
 * reduced to serial numbers, so later steps look each device up again by SN. An empty scan or
 * filter result is an error, so a successful list has at least one target.
 */
#include "commands/upgrade/targets.hpp"

#include "console/spinner.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"

namespace zarn::cli::upgrade {

namespace {

bool has_selector(const TargetArgs& t) { return t.sn || t.address || t.handedness; }

TargetArgs sn_target(std::string sn) { return TargetArgs{.sn = std::move(sn), .address = {}, .handedness = {}}; }

std::expected<std::vector<device::DiscoveredDevice>, Error> scan(const CommandEnv& env) {
  auto spinner = console::new_spinner(is_machine(env.output_mode), "scanning devices...");
  auto found = device::scan_devices(device_manager(env));
  // Cleared before the result is looked at, so a failed scan leaves no spinner above its error.
  spinner.finish_and_clear();
  return found;
}

// Lifts a single target into a one-element list and passes an error through unchanged.
std::expected<Targets, Error> single(std::expected<TargetArgs, Error> target) {
  if (!target) return std::unexpected(std::move(target.error()));
  return Targets{std::move(*target)};
}

}  // namespace

std::expected<TargetArgs, Error> select_upgrade_scope(const CommandEnv& env, const TargetArgs& target) {
  if (has_selector(target)) return target;
  auto found = scan(env);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return fail("no device found");
  if (found->size() == 1) return sn_target(found->front().sn);
  std::string sns;
  for (const auto& d : *found) sns += (sns.empty() ? "" : ", ") + d.sn;
  // Several devices without a selector are refused rather than guessed at; serials A1 and B2 give
  // "found 2 devices: A1, B2".
  return fail("found " + std::to_string(found->size()) + " devices: " + sns +
              "\nspecify one with --sn, or use --all to upgrade every device");
}

std::expected<Targets, Error> all_device_targets(const CommandEnv& env) {
  auto found = scan(env);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return fail("no device found");
  Targets out;
  for (const auto& d : *found) out.push_back(sn_target(d.sn));
  return out;
}

std::expected<Targets, Error> device_type_targets(const CommandEnv& env, std::string_view device_type) {
  auto prefix = device::parse_device_type(device_type);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto found = scan(env);
  if (!found) return std::unexpected(std::move(found.error()));
  Targets out;
  for (const auto& d : *found) {
    // A prefix test, so the model code has to stand at the very start of the serial number.
    if (std::string_view(d.sn).starts_with(*prefix)) out.push_back(sn_target(d.sn));
  }
  if (out.empty()) return fail("no " + std::string(device_type) + " device found");
  return out;
}

std::expected<Targets, Error> upgrade_targets(const CommandEnv& env, const UpgradeArgs& args) {
  // This test comes first, so --all wins over a type or a selector.
  if (args.all) return all_device_targets(env);
  if (!args.device_type) return single(select_upgrade_scope(env, args.target));
  return device_type_targets(env, *args.device_type);
}

std::expected<Targets, Error> check_targets(const CommandEnv& env, const UpgradeArgs& args) {
  if (has_selector(args.target)) return Targets{args.target};
  if (args.device_type) return device_type_targets(env, *args.device_type);
  // The default is already every device, so --all needs no case here.
  return all_device_targets(env);
}

std::expected<Targets, Error> list_targets(const CommandEnv& env, const UpgradeArgs& args) {
  if (args.device_type) return device_type_targets(env, *args.device_type);
  return single(select_upgrade_scope(env, args.target));
}

}  // namespace zarn::cli::upgrade
