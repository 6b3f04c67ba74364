/*
 * Reads the telemetry switches and settings from the environment, with build-time values as
 * defaults. The environment is read anew on each call.
 */
#include "zarn/sdk/telemetry/config.hpp"

#include <cstdlib>
#include <string>

#include "telemetry/settings.hpp"
#include "zarn/core/ascii.hpp"

namespace zarn::sdk::telemetry {
namespace {

std::string setting(std::string_view name, std::string_view build_default) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(build_default);
}

}  // namespace

bool env_flag_enabled(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return false;
  const std::string_view text(value);
  // "1", "true" and "TRUE" switch a flag on; "yes", "0" and an empty value do not.
  return text == "1" || core::ascii_iequals(text, "true");
}

bool device_telemetry_enabled() { return !env_flag_enabled(kDeviceDisableSwitch); }

TelemetryConfig telemetry_config_from_env() {
  TelemetryConfig config;
  // Either switch leaves the key and host at the config's initial values, even where the
  // environment or the build supplies them.
  if (!env_flag_enabled(kDisableSwitch) && !env_flag_enabled(kNoUploadSwitch)) {
    config.api_key = setting(kApiKeySetting, settings::kBuildApiKey);
    config.host = setting(kHostSetting, settings::kBuildHost);
  }
  return config;
}

}  // namespace zarn::sdk::telemetry
