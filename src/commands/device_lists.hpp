#pragma once
// What the resource commands read of a connected device before they touch it: its resource lists (the full one,
// the public one, the virtual table of its type), whether a path is one of its virtual resources, and the payload
// encoding a resource negotiated. Taken from the SDK's listings; nothing here sends a request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/resource_paths.hpp"
#include "zarn/core/schemas/typed_payload.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {

struct DeviceLists {
  std::string sn;
  std::vector<ResourceRow> all;      // every advertised resource and every virtual row, internal ones too
  std::vector<ResourceRow> current;  // the public list: what `resources` shows and the commands accept
  std::vector<VirtualRow> virtual_table;

  ResourceLists view() const { return {sn, all, current, virtual_table}; }
};

// The public list holds the advertised resources that are not internal, in the device's order, then the virtual
// resources the subscription hub offers for the device (not internal, inputs advertised).
DeviceLists device_lists(const sdk::Device& device);

// The subscription hub serves a virtual resource named exactly `path` for the device.
bool is_virtual_resource(const sdk::Device& device, std::string_view path);


// The schema id of the first public entry named exactly `path`.
std::optional<std::uint16_t> public_schema_id(const DeviceLists& lists, std::string_view path);

// The encoding of the first public entry named exactly `path`; postcard when none is.
core::schemas::PayloadEncoding payload_encoding(const DeviceLists& lists, std::string_view path);

// "'<path>' is not recognized; use `zarn resources` to list valid paths"
Error unrecognized_path_error(std::string_view path);

}  // namespace zarn::cli
