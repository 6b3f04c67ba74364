/*
 * Collects a device's resource lists from the SDK and answers lookups by exact name. The lookups
 * scan the public list and take the first match, so an advertised resource wins over a virtual one
 * of the same name.
 */
#include "commands/device_lists.hpp"

#include <algorithm>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::cli {

DeviceLists device_lists(const sdk::Device& device) {
  DeviceLists out;
  out.sn = device.name();
  out.all = device.list_resources(/*include_internal=*/true);
  for (const auto& e : device.client_device()->capability().resources) {
    // Internal resources stay out of the public list only; `all` was filled above with them
    // included.
    if (e.internal != 0) continue;
    out.current.push_back(sdk::resource_info_of(e));
  }
  for (const auto& row : sdk::virtual_resources_for_device_type(device.type_code())) {
    out.virtual_table.push_back(VirtualRow{std::string(row.name), true});
  }
  // Appended last, which keeps the advertised resources first and in the device's order.
  auto available = sdk::subscription_hub()->available_virtual_resources(device.name(), /*include_internal=*/false);
  out.current.insert(out.current.end(), available.begin(), available.end());
  return out;
}

bool is_virtual_resource(const sdk::Device& device, std::string_view path) {
  return sdk::subscription_hub()->is_virtual_resource(device.name(), path);
}

std::optional<std::uint16_t> public_schema_id(const DeviceLists& lists, std::string_view path) {
  auto row = std::ranges::find(lists.current, path, &ResourceRow::name);
  // An internal resource also ends here, even though `all` holds it.
  if (row == lists.current.end()) return std::nullopt;
  return row->schema_id;
}

core::schemas::PayloadEncoding payload_encoding(const DeviceLists& lists, std::string_view path) {
  auto row = std::ranges::find(lists.current, path, &ResourceRow::name);
  // The fallback does not tell an unknown path from a postcard resource; public_schema_id gives
  // nullopt for the former.
  if (row == lists.current.end()) return core::schemas::PayloadEncoding::Postcard;
  return static_cast<core::schemas::PayloadEncoding>(row->payload_encoding);
}

Error unrecognized_path_error(std::string_view path) {
  return Error("'" + std::string(path) + "' is not recognized; use `zarn resources` to list valid paths");
}

}  // namespace zarn::cli
