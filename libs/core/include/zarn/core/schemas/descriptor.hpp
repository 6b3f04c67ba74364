#pragma once
// A run-time description of a declared type, built from its declaration: what the JSON-Schema
// generator and other table-driven walkers read instead of instantiating templates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// Json: any JSON value, held as it came.
enum class Kind : std::uint8_t { U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Bool, String, List, Array, Optional, Record, Enum, Json };

struct TypeDescriptor;

struct FieldDescriptor {
  std::string_view key;
  std::string_view description;
  bool has_default = false;
  json::Value default_value;  // the default's JSON form, when has_default
  const TypeDescriptor* type = nullptr;
};

struct TypeDescriptor {
  Kind kind = Kind::U8;
  std::string_view name;            // bare name of a record or enumeration, short name of a primitive, else empty
  std::string schema_name;          // "uint8", "String", "Array_of_float", "Quaternion_for_float", ...
  std::string qualified_name;       // the type path that error texts name
  std::optional<SchemaId> id;       // for payload types
  std::string_view description;
  const TypeDescriptor* element = nullptr;  // List, Array, Optional
  std::size_t length = 0;                   // Array
  std::vector<FieldDescriptor> fields;      // Record, in declaration order
  std::vector<Variant> variants;            // Enum, in declaration order
};

}  // namespace zarn::core::schemas
