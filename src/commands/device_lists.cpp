#include "commands/device_lists.hpp"

#include <algorithm>

#include "zarn/sdk/virtual_resources.hpp"

namespace zarn::cli {

DeviceLists device_lists(const sdk::Device& device) {
  DeviceLists out;
  out.sn = device.name();
  out.all = device.list_resources(/*include_internal=*/true);
  const auto advertised = device.client_device()->capability().resources;
  const auto provided = [&](std::string_view dep) {
    return std::ranges::any_of(advertised, [&](const auto& e) { return e.path == dep; });
  };
  for (const auto& e : advertised) {
    if (e.internal != 0) continue;
    out.current.push_back(
        sdk::ResourceInfo{e.path, e.schema_id, e.can_get(), e.can_set(), e.can_sub(), e.can_pub(), e.can_exec(), e.format});
  }
  for (const auto& row : sdk::virtual_resources_for_device_type(device.type_code())) {
    out.virtual_table.push_back(VirtualRow{std::string(row.name), true});
    if (row.internal || !std::ranges::all_of(row.dependencies, provided)) continue;
    out.current.push_back(sdk::ResourceInfo{
        .name = std::string(row.name),
        .schema_id = row.schema_id,
        .can_get = sdk::virtual_resource_has_access_get(row),
        .can_set = sdk::virtual_resource_has_access_set(row),
        .can_sub = sdk::virtual_resource_has_access_subscribe(row),
        .can_pub = sdk::virtual_resource_has_access_publish(row),
        .can_exec = sdk::virtual_resource_has_access_execute(row),
    });
  }
  return out;
}

bool is_virtual_resource(const sdk::Device& device, std::string_view path) {
  return sdk::find_virtual_resource(device.type_code(), path) != nullptr;
}

std::optional<std::uint16_t> public_schema_id(const DeviceLists& lists, std::string_view path) {
  auto row = std::ranges::find(lists.current, path, &ResourceRow::name);
  if (row == lists.current.end()) return std::nullopt;
  return row->schema_id;
}

core::schemas::PayloadEncoding payload_encoding(const DeviceLists& lists, std::string_view path) {
  auto row = std::ranges::find(lists.current, path, &ResourceRow::name);
  if (row == lists.current.end()) return core::schemas::PayloadEncoding::Postcard;
  return static_cast<core::schemas::PayloadEncoding>(row->payload_encoding);
}

Error unrecognized_path_error(std::string_view path) {
  return Error("'" + std::string(path) + "' is not recognized; use `zarn resources` to list valid paths");
}

}  // namespace zarn::cli
