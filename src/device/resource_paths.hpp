#pragma once
// The checks a resource path passes before `get`, `set` or `sub` sends anything: its normal forms,
// whether the device knows it, whether the operation is allowed, and its schema id. They read only
// the device's resource lists, which the caller takes from the SDK.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "zarn/sdk/resource_info.hpp"

namespace zarn::cli {

// One entry of a device's resource list, as the SDK describes it.
using ResourceRow = sdk::ResourceInfo;

// One row of the virtual resource table of the device's type.
struct VirtualRow {
  std::string name;
  bool enabled = true;
};

// The lists of one device that the checks read.
struct ResourceLists {
  std::string sn;
  std::span<const ResourceRow> all;      // advertised and every virtual resource of the type, internal ones too
  std::span<const ResourceRow> current;  // the public list
  std::span<const VirtualRow> virtual_table;
};

enum class PathOperation : std::uint8_t { Get, Set, Sub };
std::string_view to_string(PathOperation op);  // "get", "set", "sub"

// A path the device knows but does not offer now (an internal resource, a virtual one whose inputs
// are missing).
struct PathNotFound {
  std::string path;
};

// The path without one leading '/'.
std::string strip_leading_slash(std::string_view path);
// Every '.' made '/', then one leading '/' removed: "sensor.gain" -> "sensor/gain".
std::string normalise_param_path(std::string_view path);

// A known path (an enabled virtual row of that name, or an entry of the full list) must be in the
// current list; an unknown one passes, for the request that follows to report.
std::expected<void, PathNotFound> check_resource_known(const ResourceLists& lists, std::string_view path);

// The first candidate that names an entry of the current list decides: get needs get, sub needs
// sub, set needs set or exec. No candidate found passes. The error names `typed_path`.
std::expected<void, UnsupportedOperation> check_operation_allowed(const ResourceLists& lists,
                                                                  std::span<const std::string> candidates,
                                                                  std::string_view typed_path, PathOperation op);

// The schema id of the first entry named exactly `path`: the full list first, then the current one.
std::optional<std::uint16_t> resource_schema_id(const ResourceLists& lists, std::string_view path);

}  // namespace zarn::cli
