#include "commands/upgrade/check.hpp"

#include <algorithm>

#include "commands/upgrade/catalog.hpp"
#include "commands/upgrade/identity.hpp"
#include "commands/upgrade/plan.hpp"
#include "commands/upgrade/settings.hpp"
#include "commands/upgrade/targets.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "report/emit.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::upgrade {
namespace {

constexpr std::string_view kLabel = "cli";

// What one connection tells about a device; the session is closed once it is read.
struct DeviceFacts {
  std::string sn;
  std::optional<std::string> device_type;
  std::optional<std::string> current;
  std::expected<report::FirmwareQuery, Error> identity;
};

std::expected<DeviceFacts, Error> read_device_facts(const CommandEnv& env, const TargetArgs& target) {
  auto& manager = device_manager(env);
  auto connected = device::connect_with_spinner({manager, env.output_mode}, target, kLabel);
  if (!connected) return std::unexpected(std::move(connected.error()));
  const sdk::Device* sdk = (*connected)->sdk();
  DeviceFacts facts{.sn = (*connected)->serial_number(), .device_type = {}, .current = {},
                    .identity = fail("device has no SDK handle")};
  if (sdk != nullptr) {
    if (const auto& info = sdk->client_device()->device_info()) {
      facts.device_type = std::string(device::device_type_name(info->device_type));
      facts.current = device_firmware_version(**connected);
    }
    facts.identity = read_firmware_identity(*sdk);
  }
  device::close_device_session(manager, std::move(*connected));
  return facts;
}

report::CheckRow check_row(const CommandEnv& env, const TargetArgs& target) {
  auto facts = read_device_facts(env, target);
  if (!facts) return failed_check_row(device::target_label(target), std::nullopt, std::nullopt, facts.error());
  auto failed = [&](const Error& e) { return failed_check_row(facts->sn, facts->device_type, facts->current, e); };
  if (!facts->identity) return failed(facts->identity.error());
  const auto& options = upgrade_settings(env).plan.catalog;
  auto catalog = fetch_firmware_catalog(!is_machine(env.output_mode), *facts->identity, options);
  if (!catalog) return failed(catalog.error());
  auto latest = select_firmware(*catalog, std::nullopt);
  if (!latest) return failed(latest.error());
  return report::CheckRow{.sn = facts->sn,
                          .device_type = facts->device_type,
                          .current_version = facts->current,
                          .latest_version = latest->version,
                          .status = std::string(firmware_status_label(facts->current, latest->version)),
                          .error = std::nullopt};
}

report::DeviceFirmwares list_row(const CommandEnv& env, const TargetArgs& target) {
  auto facts = read_device_facts(env, target);
  if (!facts) return {.sn = device::target_label(target), .current_version = {}, .error = facts.error().alternate(),
                      .firmwares = {}};
  auto failed = [&](const Error& e) {
    return report::DeviceFirmwares{.sn = facts->sn, .current_version = facts->current, .error = e.alternate(),
                                   .firmwares = {}};
  };
  if (!facts->identity) return failed(facts->identity.error());
  const auto& options = upgrade_settings(env).plan.catalog;
  auto catalog = fetch_firmware_catalog(!is_machine(env.output_mode), *facts->identity, options);
  if (!catalog) return failed(catalog.error());
  return {.sn = facts->sn, .current_version = facts->current, .error = std::nullopt, .firmwares = std::move(*catalog)};
}

// One row per target in target order, printed as one report; exit code 1 when any row has an error.
template <class Report, class RowOf>
CommandResult report_each(CommandEnv& env, std::expected<Targets, Error> targets, RowOf row_of) {
  if (!targets) return std::unexpected(std::move(targets.error()));
  Report report;
  for (const auto& target : *targets) report.devices.push_back(row_of(env, target));
  if (auto printed = report::emit(env.output_mode, report); !printed) return std::unexpected(std::move(printed.error()));
  return std::ranges::any_of(report.devices, [](const auto& r) { return r.error.has_value(); }) ? 1 : 0;
}

}  // namespace

report::CheckRow failed_check_row(std::string sn, std::optional<std::string> device_type,
                                  std::optional<std::string> current, const Error& error) {
  return report::CheckRow{.sn = std::move(sn),
                          .device_type = std::move(device_type),
                          .current_version = std::move(current),
                          .latest_version = std::nullopt,
                          .status = "failed",
                          .error = error.alternate()};
}

CommandResult run_upgrade_check(CommandEnv& env, const UpgradeArgs& args) {
  return report_each<report::UpgradeCheckReport>(env, check_targets(env, args), check_row);
}

CommandResult run_upgrade_list(CommandEnv& env, const UpgradeArgs& args) {
  return report_each<report::UpgradeListReport>(env, list_targets(env, args), list_row);
}

}  // namespace zarn::cli::upgrade
