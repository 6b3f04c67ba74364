#pragma once
// Which resources a typed operation of value type T may use, by the row's schema id: one written for the
// typed reads, writes, subscriptions and publishers alike. A row fits T when its schema id is 0 (declared
// nothing) or T's own; a byte list, the one type with a little-endian byte form, also fits any row whose
// payload format is le_bytes. Otherwise SchemaMismatch {caller's path, T's id, the row's id}, before any
// request.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/error.hpp"
#include "zarn/core/schemas/convertible.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::client {

struct SchemaRule {
  std::uint16_t schema_id = 0;
  bool fits_any_le_bytes_row = false;
};

template <core::schemas::ConvertiblePayload T>
constexpr SchemaRule schema_rule_of() {
  return SchemaRule{*core::schemas::schema_id_of<T>(), std::is_same_v<T, std::vector<std::uint8_t>>};
}

// The rule of the type of `id`, for callers that pick the type by its id: a byte list's own, any other type's by
// its id alone.
constexpr SchemaRule schema_rule_of_id(std::uint16_t id) {
  constexpr SchemaRule bytes = schema_rule_of<std::vector<std::uint8_t>>();
  return id == bytes.schema_id ? bytes : SchemaRule{id, false};
}

std::expected<void, ClientError> check_schema(const ResourceEntry& row, std::string_view path, SchemaRule rule);

// The row's payload encoding for the codecs (any code but 0 and 1 reads as le_bytes).
inline core::schemas::PayloadEncoding encoding_of(const ResourceEntry& row) {
  return static_cast<core::schemas::PayloadEncoding>(row.format);
}

}  // namespace zarn::client
