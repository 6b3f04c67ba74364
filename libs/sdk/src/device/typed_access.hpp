#pragma once
// The typed GET and SET of a device handle, defined once for every type of the conversion table and compiled
// for all of them in typed_get.cpp and typed_set.cpp.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "zarn/client/manager/typed_ops.hpp"
#include "device/raw_access.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/device/param_paths.hpp"
#include "zarn/sdk/params/schema_value.hpp"

namespace zarn::sdk::detail {

// Path syntax, then the connection, then the deprecation warning: the checks both operations start with.
std::expected<void, SdkError> typed_precheck(const Device& device, std::string_view path);
SdkError conversion_failed(std::string_view path, const std::string& reason);

bool device_info_enabled();
void log_get_ok(const Device& device, std::string_view path, const std::optional<std::string>& value_text);
void log_get_err(const Device& device, std::string_view path, const SdkError& error);
void log_set(const Device& device, std::string_view path, const std::string& suffix,
             const std::expected<void, SdkError>& outcome);

// UnsupportedOperation for the default SDK user; Internal when the store has no user.
std::expected<void, SdkError> device_check_hand_model_path_user(const Device& device);
// After a device SET of a native-rate parameter: waits briefly for the gear, then re-applies the stream rate.
void device_sync_native_rate_change(const Device& device, std::string_view resource_name);
// The store's write of one value for its user, saved at once.
std::expected<void, SdkError> param_store_set(const Device& device, std::string_view path, ParamValue value);

}  // namespace zarn::sdk::detail

namespace zarn::sdk {

template <class T>
std::expected<T, SdkError> Device::get_typed(std::string_view path) const {
  if (auto ok = detail::typed_precheck(*this, path); !ok) return std::unexpected(ok.error());
  const std::string name = param_path_to_resource_name(path);
  std::expected<T, SdkError> out = std::unexpected(SdkError::internal({}));
  if (auto info = resource_info(name)) {
    if (!info->can_get) return std::unexpected(SdkError::access_denied(std::string(path), "GET"));
    auto read = client::get_typed<T>(*client_, name);
    if (read) out = std::move(*read);
    else out = std::unexpected(detail::sdk_error_from_client(read.error(), path));
  } else if (native_rate_topic(name)) {
    return std::unexpected(SdkError::path_not_found(std::string(path)));  // never read from the store
  } else if (auto stored = store_->require(path); !stored) {
    out = std::unexpected(stored.error());
  } else if (auto value = param_value_to<T>(*stored); !value) {
    out = std::unexpected(detail::conversion_failed(path, value.error()));
  } else {
    out = std::move(*value);
  }
  if (detail::device_info_enabled()) {
    if (out) detail::log_get_ok(*this, path, format_param_log(path, *out));
    else detail::log_get_err(*this, path, out.error());
  }
  return out;
}

template <class T>
std::expected<void, SdkError> Device::set_typed(std::string_view path, const T& value) const {
  const auto text = format_param_log(path, value);
  const std::string suffix = text ? " = " + *text : std::string();
  if (auto ok = detail::typed_precheck(*this, path); !ok) return ok;
  if (path == kHandModelPathKey) {
    if (auto ok = detail::device_check_hand_model_path_user(*this); !ok) return ok;
  }
  const std::string name = param_path_to_resource_name(path);
  if (auto info = resource_info(name)) {
    if (!info->can_set) return std::unexpected(SdkError::access_denied(std::string(path), "SET"));
    auto written = client::set_typed<T>(*client_, name, value);
    if (!written) {
      std::expected<void, SdkError> err = std::unexpected(detail::sdk_error_from_client(written.error(), path));
      detail::log_set(*this, path, suffix, err);
      return err;
    }
    detail::log_set(*this, path, suffix, {});
    detail::device_sync_native_rate_change(*this, name);
    return {};
  }
  if (native_rate_topic(name)) return std::unexpected(SdkError::path_not_found(std::string(path)));
  auto toml = to_param_value(value);
  std::expected<void, SdkError> out =
      toml ? detail::param_store_set(*this, path, std::move(*toml))
           : std::expected<void, SdkError>(std::unexpected(detail::conversion_failed(path, toml.error())));
  detail::log_set(*this, path, suffix, out);
  return out;
}

}  // namespace zarn::sdk
