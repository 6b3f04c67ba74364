#include "zarn/client/capability/lookup.hpp"

#include "zarn/client/capability/payload_format.hpp"

namespace zarn::client {

std::optional<ResourceEntry> find_entry(const DeviceCapability& table, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const ResourceEntry& row : table.resources) {
    if (row.path == path) return row;
  }
  return std::nullopt;
}

void normalize_formats(DeviceCapability& table) {
  for (ResourceEntry& row : table.resources) {
    const EntryFormat f = normalize_entry(row.path, row.schema_id, "");
    row.schema_id = f.schema_id;
    row.format = static_cast<std::uint8_t>(f.format);
  }
}

}  // namespace zarn::client
