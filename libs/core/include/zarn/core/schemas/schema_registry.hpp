#pragma once
// The JSON-Schema documents by schema id. Nothing is cached: callers that need the documents
// repeatedly build the registry once and keep it.

#include <optional>
#include <unordered_map>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

using SchemaRegistry = std::unordered_map<SchemaId, json::Value>;

// The document of the type of `id`; none for an id without a type.
std::optional<json::Value> json_schema_for_id(SchemaId id);

// One document for every id of ALL_SCHEMA_IDS, built afresh.
SchemaRegistry build_schema_registry();

}  // namespace zarn::core::schemas
