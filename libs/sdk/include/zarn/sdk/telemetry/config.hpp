#pragma once
// Telemetry switches and the configuration an application hands to set_app_context.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

// The SDK's own version, the default `version` of the configuration.
inline constexpr std::string_view kSdkVersion = "2026.10.12";

// Telemetry is never started in a process where this switch is on.
inline constexpr std::string_view kDisableSwitch = "ZARN_TELEMETRY_DISABLE";
// Events are queued on disk but the configuration carries no key and no endpoint.
inline constexpr std::string_view kNoUploadSwitch = "ZARN_TELEMETRY_NO_UPLOAD";
// Settings that replace the build's analytics key and endpoint when set and not empty.
inline constexpr std::string_view kApiKeySetting = "ZARN_TELEMETRY_API_KEY";
inline constexpr std::string_view kHostSetting = "ZARN_TELEMETRY_HOST";

// On when the variable holds exactly "1" or "true" in any ASCII letter case; nothing is trimmed.
bool env_flag_enabled(std::string_view name);

// Switches off device telemetry only (the device's reliability report, its self-test events and the pre-upgrade
// export of its events); product events such as "data.ik_calibration" still go out.
inline constexpr std::string_view kDeviceDisableSwitch = "ZARN_DEVICE_TELEMETRY_DISABLE";
// Not kDeviceDisableSwitch, read at every call.
bool device_telemetry_enabled();

struct TelemetryConfig {
  std::string api_key;  // empty: nothing is uploaded
  std::string host;     // the analytics endpoint's base address; empty: the client's default
  std::string source = "sdk";
  std::string environment = "production";
  std::string version = std::string(kSdkVersion);
  std::optional<std::string> distinct_id;
  bool show_privacy_notice = false;
};

// The key and endpoint come from the settings above, else from the build; both are empty when either switch is on.
TelemetryConfig telemetry_config_from_env();

}  // namespace zarn::sdk::telemetry
