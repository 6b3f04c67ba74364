#pragma once
// The path rules the typed and raw operations of a device share: the deprecated-parameter warning, the resource
// name of a parameter path, and the native-rate parameters whose value selects a stream's gear.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::sdk {

// The path with every '.' replaced by '/': the name looked up among the device's resources.
std::string param_path_to_resource_name(std::string_view path);

// The stream whose native rate the resource selects ("rate/imu_native" -> "imu"); exact, '/' form only.
std::optional<std::string_view> native_rate_topic(std::string_view resource_name);

// The replacement of a deprecated parameter path; none for every other path.
std::optional<std::string_view> deprecated_param_replacement(std::string_view path);

// WARN "[device] Param '...' is deprecated ..." when the path is deprecated; the operation goes on with it.
void device_warn_deprecated_param(std::string_view device_name, std::string_view path);

}  // namespace zarn::sdk
