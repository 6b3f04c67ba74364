// Selection of documents by schema id over the one type list.
#include "zarn/core/schemas/schema_registry.hpp"

#include "zarn/core/schemas/json_schema.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {

std::optional<json::Value> json_schema_for_id(SchemaId id) {
  auto type = visit_schema(id, []<class T>(std::type_identity<T>) { return &Codec<T>::descriptor(); });
  if (!type) return std::nullopt;
  return json_schema_document(**type);
}

SchemaRegistry build_schema_registry() {
  SchemaRegistry registry;
  registry.reserve(ALL_SCHEMA_IDS.size());
  for (const SchemaId id : ALL_SCHEMA_IDS) {
    if (auto document = json_schema_for_id(id)) registry.insert_or_assign(id, std::move(*document));
  }
  return registry;
}

}  // namespace zarn::core::schemas
