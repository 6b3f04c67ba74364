/*
 * Renders a device's capability table as the JSON summary record, row by row through
 * capability_record, and returns the bytes only if that text parses again.
 */
#include "zarn/client/zenoh/capability/snapshot.hpp"

namespace zarn::client::zenoh {

std::string_view payload_format_text(std::uint8_t format) {
  // A byte that matches no format falls out of the switch and is named "postcard" too.
  switch (static_cast<PayloadFormat>(format)) {
    case PayloadFormat::Json: return "json";
    case PayloadFormat::LeBytes: return "le_bytes";
    case PayloadFormat::Postcard: break;
  }
  return "postcard";
}

ZenohCapabilityResponse capability_record(const DeviceCapability& table, const std::optional<DeviceInfo>& info,
                                          std::string_view serial_number) {
  ZenohCapabilityResponse r;
  // Without device info, device_id and firmware_version keep the record's defaults.
  if (info) {
    r.device_id = info->device_type;
    r.firmware_version = info->firmware_version;
  }
  r.serial_number = serial_number;
  r.resources.reserve(table.resources.size());
  for (const ResourceEntry& row : table.resources) {
    ZenohCapabilityEntry& e = r.resources.emplace_back();
    e.path = row.path;
    e.schema_id = row.schema_id;
    e.can_get = row.can_get();
    e.can_set = row.can_set();
    e.can_sub = row.can_sub();
    e.can_pub = row.can_pub();
    e.can_exec = row.can_exec();
    e.internal = row.internal != 0;
    e.serde_format = payload_format_text(row.format);
  }
  // Only the names go out; node ids and type ids are not part of this record.
  for (const auto& [id, node] : table.nodes) r.nodes.push_back({node.name});
  return r;
}

std::expected<PageBytes, ClientError> capability_snapshot_json(const ClientDevice& device) {
  // The table is used only inside the callback; what comes out of it is finished text.
  const std::string json = device.with_capability([&](const DeviceCapability& table) {
    return write_json(capability_record(table, device.device_info(), device.serial_number()));
  });
  if (auto back = read_capability_response(json); !back) {
    return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol,
                                                  "capability record does not read back: " + back.error().to_string()));
  }
  return PageBytes(json.begin(), json.end());
}

}  // namespace zarn::client::zenoh
