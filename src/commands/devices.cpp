#include "commands/devices.hpp"

#include "console/spinner.hpp"
#include "device/sdk_manager.hpp"
#include "device/select.hpp"
#include "report/emit.hpp"

namespace zarn::cli {

device::DeviceManager& device_manager(const CommandEnv& env) {
  if (env.devices != nullptr) return *env.devices;
  return device::sdk_device_manager();
}

CommandResult run_devices(CommandEnv& env, const DevicesArgs&) {
  return list_devices(env.output_mode, device_manager(env));
}

CommandResult list_devices(OutputMode mode, device::DeviceScanner& scanner) {
  auto spinner = console::new_spinner(is_machine(mode), "scanning devices...");
  auto rows = device::scan_devices(scanner);
  spinner.finish_and_clear();
  if (!rows) return std::unexpected(rows.error());
  if (auto emitted = report::emit(mode, report::DeviceListReport{.devices = std::move(*rows)}); !emitted) {
    return std::unexpected(emitted.error());
  }
  return ExitCode{0};
}

}  // namespace zarn::cli
