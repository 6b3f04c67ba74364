/*
 * Opens a checked stream on a topic the device lists as publishable. The path, the row, its
 * publish right, the schema and the backend are tested in that order, so the caller gets the first
 * specific error and nothing is opened until the tests pass.
 */
#include "zarn/sdk/device/observe_published.hpp"

#include <string>

#include "zarn/runtime/log.hpp"
#include "raw_access.hpp"
#include "zarn/sdk/path_rules.hpp"

namespace zarn::sdk {

std::expected<client::CheckedStream, SdkError> observe_published(const Device& device, std::string_view path,
                                                                 client::SchemaRule rule) {
  rt::log::info("zarn_sdk::device", "[{}] OBSERVE PUBLISHED {}", device.name(), path);
  if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
  auto row = device.resource_info(path);
  if (!row) return std::unexpected(SdkError::path_not_found(std::string(path)));
  if (!row->can_pub) return std::unexpected(SdkError::access_denied(std::string(path), "PUB"));
  // Lets a byte-list rule accept a row with a different schema id: rule id 5 on row id 9 passes if
  // the row is le_bytes and the rule allows it, and is a mismatch otherwise.
  const bool byte_list_on_le_bytes = rule.fits_any_le_bytes_row && row->payload_encoding == 2;  // 2: le_bytes
  if (row->schema_id != 0 && row->schema_id != rule.schema_id && !byte_list_on_le_bytes) {
    return std::unexpected(SdkError::schema_mismatch(rule.schema_id, row->schema_id, std::string(path)));
  }
  const auto& client = device.client_device();
  if (!client || !client::zenoh_backend_of(client->backend())) {
    return std::unexpected(
        SdkError::unsupported_operation("published observation requires an existing shared Zenoh session"));
  }
  // The client looks the row up again and repeats the schema check; a closed backend is Disconnected.
  auto opened = client::subscribe_checked(*client, path, rule);
  if (!opened) return std::unexpected(detail::sdk_error_from_client(opened.error(), path));
  return std::move(*opened);
}

}  // namespace zarn::sdk
