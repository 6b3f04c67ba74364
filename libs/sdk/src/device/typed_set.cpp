// The typed SET of a device handle: one body for every type, and the typed member compiled for every type of
// the conversion table over it.
#include "device/typed_access.hpp"
#include "devices/zarn_hand_2/hand_resources.hpp"
#include "zarn/core/schemas/conversion_table.hpp"

namespace zarn::sdk {

std::expected<void, SdkError> device_set_from(const Device& device, std::string_view path,
                                              const core::schemas::SchemaOps& ops, const void* value) {
  const auto text = detail::format_param_log(path, ops, value);
  const std::string suffix = text ? " = " + *text : std::string();
  if (auto ok = detail::typed_precheck(device, path); !ok) return ok;
  if (path == kHandModelPathKey) {
    if (auto ok = detail::device_check_hand_model_path_user(device); !ok) return ok;
  }
  const std::string name = param_path_to_resource_name(path);
  if (auto info = device.resource_info(name)) {
    if (!info->can_set) return std::unexpected(SdkError::access_denied(std::string(path), "SET"));
    if (ops.id == *core::schemas::schema_id_of<core::schemas::MitParams>()) {
      auto checked = zh2::check_hand_write(name, *static_cast<const core::schemas::MitParams*>(value));
      if (!checked) {
        detail::log_set(device, path, suffix, checked);
        return checked;
      }
    }
    auto written = client::set_typed_from(*device.client_device(), name, ops, value);
    if (!written) {
      std::expected<void, SdkError> err = std::unexpected(detail::sdk_error_from_client(written.error(), path));
      detail::log_set(device, path, suffix, err);
      return err;
    }
    detail::log_set(device, path, suffix, {});
    detail::device_sync_native_rate_change(device, name);
    return {};
  }
  if (native_rate_topic(name)) return std::unexpected(SdkError::path_not_found(std::string(path)));
  auto toml = detail::to_param_value(ops, value);
  std::expected<void, SdkError> out =
      toml ? detail::param_store_set(device, path, std::move(*toml))
           : std::expected<void, SdkError>(std::unexpected(detail::conversion_failed(path, toml.error())));
  detail::log_set(device, path, suffix, out);
  return out;
}

namespace detail {

// Naming the instance's address makes the compiler emit it; the other types of the list get an empty record.
template <class T, bool = core::schemas::ConvertiblePayload<T>>
struct TypedSetInstance {};
template <class T>
struct TypedSetInstance<T, true> {
  static constexpr auto fn = &Device::set_typed<T>;
};

#define ZARN_SDK_TYPED_SET(T) template struct TypedSetInstance<T>;
ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SDK_TYPED_SET)
#undef ZARN_SDK_TYPED_SET

}  // namespace detail
}  // namespace zarn::sdk
