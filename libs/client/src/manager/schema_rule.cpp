/*
 * Decides whether a table row may be used with the schema a typed call expects.
 */
#include "zarn/client/manager/schema_rule.hpp"

#include <string>

namespace zarn::client {

std::expected<void, ClientError> check_schema(const ResourceEntry& row, std::string_view path, SchemaRule rule) {
  // A row with id 0 passes under any rule: 0 against 7 is accepted, 5 against 7 goes on to the
  // next test.
  if (row.schema_id == 0 || row.schema_id == rule.schema_id) return {};
  if (rule.fits_any_le_bytes_row && encoding_of(row) == core::schemas::PayloadEncoding::LeBytes) return {};
  return std::unexpected(ClientError::schema_mismatch(std::string(path), rule.schema_id, row.schema_id));
}

}  // namespace zarn::client
