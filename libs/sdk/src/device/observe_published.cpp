#include "zarn/sdk/device/observe_published.hpp"

#include <string>

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/path_rules.hpp"

namespace zarn::sdk {

std::expected<client::CheckedStream, SdkError> observe_published(const Device& device, std::string_view path,
                                                                 std::uint16_t schema_id, bool any_le_bytes) {
  rt::log::info("zarn_sdk::device", "[{}] OBSERVE PUBLISHED {}", device.name(), path);
  if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
  auto row = device.resource_info(path);
  if (!row) return std::unexpected(SdkError::path_not_found(std::string(path)));
  if (!row->can_pub) return std::unexpected(SdkError::access_denied(std::string(path), "PUB"));
  const bool byte_list_on_le_bytes = any_le_bytes && row->payload_encoding == 2;  // 2: le_bytes
  if (row->schema_id != 0 && row->schema_id != schema_id && !byte_list_on_le_bytes) {
    return std::unexpected(SdkError::schema_mismatch(schema_id, row->schema_id, std::string(path)));
  }
  return std::unexpected(
      SdkError::unsupported_operation("published observation requires an existing shared Zenoh session"));
}

}  // namespace zarn::sdk
