#pragma once
// How a schema type is declared: once, as a plain struct plus a `Schema<T>` specialisation that
// names the type and lists its fields in wire order. Every codec (postcard, JSON text, JSON value,
// le_bytes) and the JSON-Schema generator walk that one declaration; nothing per type is written
// twice.
//
//   struct PointField { std::string name; std::uint32_t offset = 0; std::uint8_t type = 0; };
//   template <> struct Schema<PointField> {
//     static constexpr TypeInfo info{.name = "PointField", .module = "point_field"};
//     static constexpr auto fields = FieldList{
//         field("name", &PointField::name),
//         field("offset", &PointField::offset),
//         field("type", &PointField::type),
//     };
//   };
//
// A field's wire and JSON form follow from its C++ type: std::uint8_t (u8, one byte), std::uint16_t,
// std::uint32_t, std::uint64_t (varints), std::int8_t, std::int16_t, std::int32_t, std::int64_t
// (zigzag varints), float, double, bool, std::string, std::vector<X> (list), std::array<X, N>
// (fixed array), std::optional<X> (optional), json::Value (any JSON value, kept as it came), a declared
// record, or a declared enumeration. Enumerations declare `variants` instead of `fields`; their wire form
// is the variant's index. A record that holds a json::Value anywhere has the JSON forms only: it has no
// postcard form, and asking for one does not compile.
//
// A type with a wire layout of its own adds `static void write_postcard(PostcardWriter&, const T&)`
// and `static bool read_postcard(PostcardReader&, T&)` to its Schema; the postcard codec uses them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn/core/field_list.hpp"

namespace zarn::core::json {
class Value;
}

namespace zarn::core::schemas {

using SchemaId = std::uint16_t;

// The declaration of a type; specialised once per schema type.
template <class T>
struct Schema;

struct TypeInfo {
  std::string_view name;                // bare name, as in "struct <name>" ("Quaternion")
  std::string_view module;              // module of the type path zarn_core::schemas::generated::<module>::<name>
  std::optional<SchemaId> id{};         // none for nested types
  std::string_view schema_name{};       // JSON-Schema name when it is not `name` ("Quaternion_for_float")
  std::string_view path{};              // full type path when it does not follow the generated layout
  std::string_view description{};      // documentation text carried into the JSON Schema
};

// What a field carries besides its key and member.
struct FieldRule {
  std::string_view description{};
  // When the JSON object form lacks the key (or the array form ends before it), the field keeps the
  // member's initial value; the JSON Schema then gives it as "default" and leaves it out of "required".
  bool has_default = false;
};

template <class T, class M>
struct Field {
  using owner_type = T;
  using value_type = M;
  std::string_view key;
  M T::*member;
  FieldRule rule;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, FieldRule rule = {}) {
  return {key, member, rule};
}

struct Variant {
  std::string_view name;  // the JSON spelling
  std::string_view description{};
};

// ---- Classification of value types -----------------------------------------------------------

template <class T> struct is_std_vector : std::false_type {};
template <class E, class A> struct is_std_vector<std::vector<E, A>> : std::true_type {};
template <class T> struct is_std_array : std::false_type {};
template <class E, std::size_t N> struct is_std_array<std::array<E, N>> : std::true_type {};
template <class T> struct is_std_optional : std::false_type {};
template <class E> struct is_std_optional<std::optional<E>> : std::true_type {};

template <class T>
concept RecordType = requires { Schema<T>::info; Schema<T>::fields; };

template <class T>
concept EnumType = std::is_enum_v<T> && requires { Schema<T>::info; Schema<T>::variants; };

template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
concept HasCustomPostcard = requires { &Schema<T>::write_postcard; &Schema<T>::read_postcard; };

// Whether a value of M holds a free JSON value at some depth (`Seen`: the records around it, which
// a recursive record meets again). The field types are read off the list's type, not walked: walking
// them one index at a time cost every unit that names a record's codec a few milliseconds per record.
template <class M, class... Seen>
constexpr bool holds_json_value();

template <class List, class... Seen>
struct fields_hold_json_value;

template <class... E, class... Seen>
struct fields_hold_json_value<FieldList<E...>, Seen...>
    : std::bool_constant<(holds_json_value<typename E::value_type, Seen...>() || ...)> {};

template <class M, class... Seen>
constexpr bool holds_json_value() {
  if constexpr ((std::is_same_v<M, Seen> || ...)) {
    return false;
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return true;
  } else if constexpr (is_std_vector<M>::value || is_std_array<M>::value || is_std_optional<M>::value) {
    return holds_json_value<typename M::value_type, Seen...>();
  } else if constexpr (RecordType<M>) {
    return fields_hold_json_value<std::remove_cvref_t<decltype(Schema<M>::fields)>, M, Seen...>::value;
  } else {
    return false;
  }
}

template <class T>
concept PostcardForm = !holds_json_value<T>();

template <RecordType T>
constexpr std::size_t field_count() {
  return std::remove_cvref_t<decltype(Schema<T>::fields)>::size;
}

// Calls f(field) for each declared field of T, in declaration order.
template <RecordType T, class F>
constexpr void for_each_field(F&& f) {
  apply_fields([&](const auto&... fs) { (f(fs), ...); }, Schema<T>::fields);
}

// The short name of a primitive value type ("u8", "f32", "bool"): the expected-kind word of the
// readers and, for the payload types of ids 1 to 11, the qualified type name.
template <class T>
constexpr std::string_view primitive_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else static_assert(sizeof(T) == 0, "not a primitive schema value type");
}

// The index of the field whose key equals `key` byte for byte, or field_count<T>() ("ignore").
template <RecordType T>
constexpr std::size_t field_index(std::string_view key) {
  std::size_t found = field_count<T>(), i = 0;
  for_each_field<T>([&](const auto& f) {
    if (found == field_count<T>() && f.key == key) found = i;
    ++i;
  });
  return found;
}

// The schema id of a payload type: its declaration's, or the fixed id of a primitive payload
// (1 to 12 scalars and the string, 17 to 21 sequences); none for nested types.
template <class T>
constexpr std::optional<SchemaId> schema_id_of() {
  if constexpr (RecordType<T> || EnumType<T>) return Schema<T>::info.id;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return 1;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return 2;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return 3;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return 4;
  else if constexpr (std::is_same_v<T, std::int8_t>) return 5;
  else if constexpr (std::is_same_v<T, std::int16_t>) return 6;
  else if constexpr (std::is_same_v<T, std::int32_t>) return 7;
  else if constexpr (std::is_same_v<T, std::int64_t>) return 8;
  else if constexpr (std::is_same_v<T, float>) return 9;
  else if constexpr (std::is_same_v<T, double>) return 10;
  else if constexpr (std::is_same_v<T, bool>) return 11;
  else if constexpr (std::is_same_v<T, std::string>) return 12;
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return 17;
  else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) return 18;
  else if constexpr (std::is_same_v<T, std::vector<std::int16_t>>) return 19;
  else if constexpr (std::is_same_v<T, std::vector<float>>) return 20;
  else if constexpr (std::is_same_v<T, std::vector<double>>) return 21;
  else return std::nullopt;
}

}  // namespace zarn::core::schemas
