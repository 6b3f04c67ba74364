#include "zarn/sdk/execute/typed_value.hpp"

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::sdk {
namespace {

template <class T>
constexpr std::uint16_t typed_tag() {
  return *core::schemas::schema_id_of<T>();
}

template <class T>
TypedValue encode_typed(const T& value) {
  TypedValue out{typed_tag<T>(), {}};
  core::PostcardWriter w(out.bytes);  // growable: cannot fail
  core::postcard_put(w, value);
  return out;
}

template <class T>
std::optional<T> decode_typed(const TypedValue& value) {
  if (value.schema_id != typed_tag<T>()) return std::nullopt;
  core::PostcardReader r(value.bytes);
  T out{};
  if (!core::postcard_get(r, out)) return std::nullopt;
  return out;
}

template <class T>
TypedFieldMap typed_field_with(TypedFieldMap map, std::string key, const T& value) {
  map.fields.insert_or_assign(std::move(key), encode_typed(value));
  return map;
}

template <class T>
std::optional<T> typed_field_as(const TypedFieldMap& map, std::string_view key) {
  const TypedValue* v = typed_fields_find(map.fields, key);
  if (v == nullptr) return std::nullopt;
  return decode_typed<T>(*v);
}

}  // namespace

TypedValue typed_value_from_string(std::string value) { return encode_typed(value); }
TypedValue typed_value_from_bool(bool value) { return encode_typed(value); }
TypedValue typed_value_from_f64(double value) { return encode_typed(value); }
TypedValue typed_value_from_f32(float value) { return encode_typed(value); }
TypedValue typed_value_from_u8(std::uint8_t value) { return encode_typed(value); }
TypedValue typed_value_from_u32(std::uint32_t value) { return encode_typed(value); }

std::optional<std::string> typed_value_as_string(const TypedValue& v) { return decode_typed<std::string>(v); }
std::optional<bool> typed_value_as_bool(const TypedValue& v) { return decode_typed<bool>(v); }
std::optional<double> typed_value_as_f64(const TypedValue& v) { return decode_typed<double>(v); }
std::optional<float> typed_value_as_f32(const TypedValue& v) { return decode_typed<float>(v); }
std::optional<std::uint8_t> typed_value_as_u8(const TypedValue& v) { return decode_typed<std::uint8_t>(v); }
std::optional<std::uint16_t> typed_value_as_u16(const TypedValue& v) { return decode_typed<std::uint16_t>(v); }
std::optional<std::uint32_t> typed_value_as_u32(const TypedValue& v) { return decode_typed<std::uint32_t>(v); }
std::optional<std::int32_t> typed_value_as_i32(const TypedValue& v) { return decode_typed<std::int32_t>(v); }
std::optional<std::int64_t> typed_value_as_i64(const TypedValue& v) { return decode_typed<std::int64_t>(v); }

TypedFieldMap typed_fields_new(std::string name) { return TypedFieldMap{std::move(name), {}}; }

TypedFieldMap typed_fields_with_string(TypedFieldMap map, std::string key, std::string value) {
  return typed_field_with(std::move(map), std::move(key), value);
}
TypedFieldMap typed_fields_with_bool(TypedFieldMap map, std::string key, bool value) {
  return typed_field_with(std::move(map), std::move(key), value);
}
TypedFieldMap typed_fields_with_f64(TypedFieldMap map, std::string key, double value) {
  return typed_field_with(std::move(map), std::move(key), value);
}
TypedFieldMap typed_fields_with_f32(TypedFieldMap map, std::string key, float value) {
  return typed_field_with(std::move(map), std::move(key), value);
}
TypedFieldMap typed_fields_with_u8(TypedFieldMap map, std::string key, std::uint8_t value) {
  return typed_field_with(std::move(map), std::move(key), value);
}
TypedFieldMap typed_fields_with_u32(TypedFieldMap map, std::string key, std::uint32_t value) {
  return typed_field_with(std::move(map), std::move(key), value);
}

std::optional<std::string> typed_fields_get_string(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<std::string>(m, key);
}
std::optional<bool> typed_fields_get_bool(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<bool>(m, key);
}
std::optional<double> typed_fields_get_f64(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<double>(m, key);
}
std::optional<float> typed_fields_get_f32(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<float>(m, key);
}
std::optional<std::uint8_t> typed_fields_get_u8(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<std::uint8_t>(m, key);
}
std::optional<std::uint32_t> typed_fields_get_u32(const TypedFieldMap& m, std::string_view key) {
  return typed_field_as<std::uint32_t>(m, key);
}

const TypedValue* typed_fields_find(const TypedFields& fields, std::string_view key) {
  const auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<double> param_as_f64(const TypedFields& params, std::string_view key) {
  const TypedValue* v = typed_fields_find(params, key);
  if (v == nullptr) return std::nullopt;
  if (auto d = decode_typed<double>(*v)) return d;
  if (auto f = decode_typed<float>(*v)) return static_cast<double>(*f);
  if (auto i = decode_typed<std::int64_t>(*v)) return static_cast<double>(*i);
  if (auto u = decode_typed<std::uint32_t>(*v)) return static_cast<double>(*u);
  if (auto i = decode_typed<std::int32_t>(*v)) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace zarn::sdk
