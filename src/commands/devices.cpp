/*
 * Scans for devices and emits the list, and chooses the manager that commands take their devices
 * from. run_devices hands over sharing_report as a function, not as a value, so that it runs only
 * once the scan is done.
 */
#include "commands/devices.hpp"

#include "console/spinner.hpp"
#include "device/sdk_manager.hpp"
#include "device/select.hpp"
#include "report/emit.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/client/zenoh/session_open.hpp"

namespace zarn::cli {

device::DeviceManager& device_manager(const CommandEnv& env) {
  // The caller's manager is returned by reference and not owned here, so it has to outlive the
  // command.
  if (env.devices != nullptr) return *env.devices;
  return device::sdk_device_manager();
}

namespace {

// `listen` holds what the shared session really bound, `listen_asked` what the settings requested.
// Without a session `listen` is empty while `listen_asked` may not be.
std::optional<report::SharingReport> sharing_report() {
  auto s = client::zenoh::sharing_scope();
  std::vector<std::string> bound;
  if (auto session = client::zenoh::shared_zenoh_session()) bound = session->locators();
  return report::SharingReport{.scope = std::move(s.scope),
                               .config_file = std::move(s.config_file),
                               .listen = std::move(bound),
                               .listen_asked = std::move(s.listen),
                               .connect = std::move(s.connect),
                               .multicast_scouting = s.multicast_scouting,
                               .error = std::move(s.error)};
}

}  // namespace

CommandResult run_devices(CommandEnv& env, const DevicesArgs&) {
  return list_devices(env.output_mode, device_manager(env), sharing_report);
}

CommandResult list_devices(OutputMode mode, device::DeviceScanner& scanner,
                           std::function<std::optional<report::SharingReport>()> sharing) {
  auto spinner = console::new_spinner(is_machine(mode), "scanning devices...");
  auto rows = device::scan_devices(scanner);
  // Cleared before the result is looked at, so neither the list nor an error lands on the
  // spinner's line.
  spinner.finish_and_clear();
  if (!rows) return std::unexpected(rows.error());
  // The test for an empty `sharing` is needed because calling an empty std::function throws.
  if (auto emitted = report::emit(mode, report::DeviceListReport{.devices = std::move(*rows), .sharing = sharing ? sharing() : std::nullopt}); !emitted) {
    return std::unexpected(emitted.error());
  }
  return ExitCode{0};
}

}  // namespace zarn::cli
