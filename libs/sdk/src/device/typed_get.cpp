// The typed GET of a device handle: one body for every type, and the typed member compiled for every type of
// the conversion table over it.
#include "device/typed_access.hpp"
#include "zarn/core/schemas/conversion_table.hpp"

namespace zarn::sdk {

std::expected<void, SdkError> device_get_into(const Device& device, std::string_view path,
                                              const core::schemas::SchemaOps& ops, void* value) {
  if (auto ok = detail::typed_precheck(device, path); !ok) return ok;
  const std::string name = param_path_to_resource_name(path);
  std::expected<void, SdkError> out;
  if (auto info = device.resource_info(name)) {
    if (!info->can_get) return std::unexpected(SdkError::access_denied(std::string(path), "GET"));
    if (auto read = client::get_typed_into(*device.client_device(), name, ops, value); !read) {
      out = std::unexpected(detail::sdk_error_from_client(read.error(), path));
    }
  } else if (native_rate_topic(name)) {
    return std::unexpected(SdkError::path_not_found(std::string(path)));  // never read from the store
  } else if (auto stored = device.param_store()->require(path); !stored) {
    out = std::unexpected(stored.error());
  } else if (auto converted = detail::param_value_into(*stored, ops, value); !converted) {
    out = std::unexpected(detail::conversion_failed(path, converted.error()));
  }
  if (detail::device_info_enabled()) {
    if (out) detail::log_get_ok(device, path, detail::format_param_log(path, ops, value));
    else detail::log_get_err(device, path, out.error());
  }
  return out;
}

namespace detail {

// Naming the instance's address makes the compiler emit it; the other types of the list get an empty record.
template <class T, bool = core::schemas::ConvertiblePayload<T>>
struct TypedGetInstance {};
template <class T>
struct TypedGetInstance<T, true> {
  static constexpr auto fn = &Device::get_typed<T>;
};

#define ZARN_SDK_TYPED_GET(T) template struct TypedGetInstance<T>;
ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SDK_TYPED_GET)
#undef ZARN_SDK_TYPED_GET

}  // namespace detail
}  // namespace zarn::sdk
