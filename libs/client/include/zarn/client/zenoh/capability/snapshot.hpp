#pragma once
// The full capability record of a device this process holds, as its bridge shares it: every row of the
// capability table in table order (access bits spelled out, the row's payload encoding as `serde_format`,
// `json_schema` null), the node names in node-id order, and the identity from the DISCOVER record.

#include <expected>
#include <optional>
#include <string_view>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/device/device_info.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {

// `device_id` is the record's device type and `firmware_version` its text (0 and "" without a record).
ZenohCapabilityResponse capability_record(const DeviceCapability& table, const std::optional<DeviceInfo>& info,
                                          std::string_view serial_number);

// "postcard", "json" or "le_bytes" for a row's `format` byte (postcard for any other value).
std::string_view payload_format_text(std::uint8_t format);

// The record's JSON bytes, taken under the table's read lock. Never empty: a document that would not read
// back as a capability record is refused with a Protocol error rather than shared.
std::expected<PageBytes, ClientError> capability_snapshot_json(const ClientDevice& device);

}  // namespace zarn::client::zenoh
