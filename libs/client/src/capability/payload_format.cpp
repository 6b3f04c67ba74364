#include "zarn/client/capability/payload_format.hpp"

#include <string>

#include "zarn/runtime/log.hpp"

namespace zarn::client {

PayloadEncoding parse_payload_format(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "json") return PayloadEncoding::Json;
  if (lower == "le_bytes") return PayloadEncoding::LeBytes;
  if (lower == "postcard" || lower.empty()) return PayloadEncoding::Postcard;
  rt::log::warn("zarn_client::capability", "Unknown data format '{}', defaulting to Postcard", lower);
  return PayloadEncoding::Postcard;
}

EntryFormat normalize_entry(std::string_view path, std::uint16_t schema_id, std::string_view format_text) {
  if (path == "joint_command" && schema_id == kByteVectorSchema) {
    return {kJointCommandSchema, PayloadEncoding::LeBytes};
  }
  return {schema_id, parse_payload_format(format_text)};
}

}  // namespace zarn::client
