#pragma once
// The payload encoding of a capability row, from the format text a device publishes for it.

#include <cstdint>
#include <string_view>

#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::client {

using core::schemas::PayloadEncoding;

// "json" -> Json, "le_bytes" -> LeBytes, "postcard" or "" -> Postcard, in any case. Any other text is
// Postcard, with the warning "Unknown data format '<text>', defaulting to Postcard" on
// zarn_client::capability. Letters are lower-cased as ASCII: every text accepted above is ASCII.
PayloadEncoding parse_payload_format(std::string_view text);

struct EntryFormat {
  std::uint16_t schema_id = 0;
  PayloadEncoding format = PayloadEncoding::Postcard;

  friend bool operator==(const EntryFormat&, const EntryFormat&) = default;
};

inline constexpr std::uint16_t kByteVectorSchema = 17;
inline constexpr std::uint16_t kJointCommandSchema = 314;

// The schema id and encoding a row is served with: "joint_command" declared as a byte vector (17) is a
// JointCommand (314) in little-endian bytes; every other row keeps its id and takes its format text.
EntryFormat normalize_entry(std::string_view path, std::uint16_t schema_id, std::string_view format_text);

}  // namespace zarn::client
