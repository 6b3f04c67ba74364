#pragma once
// Typed values and named field maps: what execute parameters and executor feedback events are made of. A value
// carries the schema id of its type and the value in postcard form; a reader answers only for the type the value
// was written with, so a field written as f32 is invisible to the f64 reader.
//
//   auto event = typed_fields_new("calibrate");
//   event = typed_fields_with_string(std::move(event), "state", "collecting");
//   event = typed_fields_with_f32(std::move(event), "collect_elapsed", 1.5f);
//   typed_fields_get_f32(event, "collect_elapsed");   // 1.5
//   typed_fields_get_u32(event, "collect_elapsed");   // none: written as f32

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn::sdk {

struct TypedValue {
  std::uint16_t schema_id = 0;      // a primitive schema id: 1 u8, 2 u16, 3 u32, 7 i32, 8 i64, 9 f32, 10 f64, 11 bool, 12 String
  std::vector<std::uint8_t> bytes;  // the postcard encoding
  bool operator==(const TypedValue&) const = default;
};

TypedValue typed_value_from_string(std::string value);
TypedValue typed_value_from_bool(bool value);
TypedValue typed_value_from_f64(double value);
TypedValue typed_value_from_f32(float value);
TypedValue typed_value_from_u8(std::uint8_t value);
TypedValue typed_value_from_u32(std::uint32_t value);

// None unless the tag is the reader's own and the bytes decode as that type from their start (trailing bytes are
// not looked at): a string must be UTF-8, a bool byte 0 or 1, a u8 at least one byte.
std::optional<std::string> typed_value_as_string(const TypedValue& value);
std::optional<bool> typed_value_as_bool(const TypedValue& value);
std::optional<double> typed_value_as_f64(const TypedValue& value);
std::optional<float> typed_value_as_f32(const TypedValue& value);
std::optional<std::uint8_t> typed_value_as_u8(const TypedValue& value);
std::optional<std::uint16_t> typed_value_as_u16(const TypedValue& value);
std::optional<std::uint32_t> typed_value_as_u32(const TypedValue& value);
std::optional<std::int32_t> typed_value_as_i32(const TypedValue& value);
std::optional<std::int64_t> typed_value_as_i64(const TypedValue& value);

// Looks keys up by any string form without building a std::string.
struct TypedFieldKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Keys are unique; nothing depends on the order of iteration.
using TypedFields = std::unordered_map<std::string, TypedValue, TypedFieldKeyHash, std::equal_to<>>;

// A named record of typed fields: a feedback event is named after the operation that sends it.
struct TypedFieldMap {
  std::string name;
  TypedFields fields;
  bool operator==(const TypedFieldMap&) const = default;
};

TypedFieldMap typed_fields_new(std::string name);

// Each sets the field (replacing a value of any type under the key) and gives the map back.
TypedFieldMap typed_fields_with_string(TypedFieldMap map, std::string key, std::string value);
TypedFieldMap typed_fields_with_bool(TypedFieldMap map, std::string key, bool value);
TypedFieldMap typed_fields_with_f64(TypedFieldMap map, std::string key, double value);
TypedFieldMap typed_fields_with_f32(TypedFieldMap map, std::string key, float value);
TypedFieldMap typed_fields_with_u8(TypedFieldMap map, std::string key, std::uint8_t value);
TypedFieldMap typed_fields_with_u32(TypedFieldMap map, std::string key, std::uint32_t value);

// None when the key is absent or its value does not read as that type.
std::optional<std::string> typed_fields_get_string(const TypedFieldMap& map, std::string_view key);
std::optional<bool> typed_fields_get_bool(const TypedFieldMap& map, std::string_view key);
std::optional<double> typed_fields_get_f64(const TypedFieldMap& map, std::string_view key);
std::optional<float> typed_fields_get_f32(const TypedFieldMap& map, std::string_view key);
std::optional<std::uint8_t> typed_fields_get_u8(const TypedFieldMap& map, std::string_view key);
std::optional<std::uint32_t> typed_fields_get_u32(const TypedFieldMap& map, std::string_view key);

// The value under the key, or null.
const TypedValue* typed_fields_find(const TypedFields& fields, std::string_view key);

// A numeric parameter written as any number type: the first of f64, f32, i64, u32 and i32 that reads, as f64.
std::optional<double> param_as_f64(const TypedFields& params, std::string_view key);

}  // namespace zarn::sdk
