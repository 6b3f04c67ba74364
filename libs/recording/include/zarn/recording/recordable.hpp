#pragma once
// The recordable schema types: the conversion table's ids, each with what a recording source needs of its
// type, reached through the schema operations table (nothing here is compiled per type).
//
//   const RecordableSchema* s = recordable_schema(0x0105);   // null outside the recordable set
//   std::string json = s->to_json(value.get());             // compact, fields in declaration order

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::recording {

struct RecordableSchema {
  core::schemas::SchemaId id = 0;
  std::string_view type_path;  // what decode failures name
  const core::schemas::SchemaOps* ops = nullptr;

  // A decoded value of the type (ops' storage) as compact JSON: no whitespace, non-finite floats as null.
  std::string to_json(const void* value) const;
};

// Every recordable type, in schema-id order.
std::span<const RecordableSchema> recordable_schemas();
// The entry of `id`; null for 0, the ids the conversion table leaves out and every id without a type.
const RecordableSchema* recordable_schema(core::schemas::SchemaId id);

}  // namespace zarn::recording
