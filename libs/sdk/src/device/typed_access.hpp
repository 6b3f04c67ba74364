#pragma once
// The typed GET and SET of a device handle: one body each for every type (typed_get.cpp, typed_set.cpp), the
// value's type given by its schema operations, and the thin typed members over them, compiled there for every
// type of the conversion table.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "zarn/client/manager/schema_typed_ops.hpp"
#include "zarn/client/manager/typed_ops.hpp"
#include "device/raw_access.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/device/schema_access.hpp"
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

// format_param_log, param_value_to and to_param_value for a value of the type of `ops`.
std::optional<std::string> format_param_log(std::string_view path, const core::schemas::SchemaOps& ops,
                                            const void* value);
std::expected<void, std::string> param_value_into(const ParamValue& v, const core::schemas::SchemaOps& ops,
                                                  void* value);
std::expected<ParamValue, std::string> to_param_value(const core::schemas::SchemaOps& ops, const void* value);

}  // namespace zarn::sdk::detail

namespace zarn::sdk {

template <class T>
std::expected<T, SdkError> Device::get_typed(std::string_view path) const {
  T value{};
  if (auto got = device_get_into(*this, path, core::schemas::schema_ops_of<T>(), &value); !got) {
    return std::unexpected(std::move(got.error()));
  }
  return value;
}

template <class T>
std::expected<void, SdkError> Device::set_typed(std::string_view path, const T& value) const {
  return device_set_from(*this, path, core::schemas::schema_ops_of<T>(), &value);
}

}  // namespace zarn::sdk
