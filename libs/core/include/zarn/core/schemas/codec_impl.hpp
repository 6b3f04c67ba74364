#pragma once
// The one definition of every generic operation over declared types. Included only by the
// instantiation files (and tests of test-only types), in this library or in the libraries that declare
// records of their own; see ZARN_SCHEMA_INSTANTIATE.
//
// Postcard and JSON writing stay templates: they are short and sit on the hot paths. Everything
// else about a record (the object and array forms of the readers, missing and duplicate fields,
// JSON values, descriptors) is compiled once, in record_codec.cpp, and walks a per-type table of
// fields whose entries point at per-value-type functions shared by every record. A type then
// costs its table and a few thin functions.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas::detail {

// ---- type-erased value operations, one set per C++ value type ------------------------------

struct ValueOps {
  bool (*read_json)(json::TextReader& r, void* v);
  json::Value (*to_value)(const void* v);
  bool (*from_value)(const json::Value& in, void* v, std::string& error);
  const TypeDescriptor& (*descriptor)();
};

template <class M>
bool erased_read_json(json::TextReader& r, void* v) {
  return read_json(r, *static_cast<M*>(v));
}
template <class M>
json::Value erased_to_value(const void* v) {
  return to_value(*static_cast<const M*>(v));
}
template <class M>
bool erased_from_value(const json::Value& in, void* v, std::string& error) {
  return from_value(in, *static_cast<M*>(v), error);
}
template <class M>
const TypeDescriptor& descriptor_of();

template <class M>
inline constexpr ValueOps value_ops{&erased_read_json<M>, &erased_to_value<M>, &erased_from_value<M>,
                                    &descriptor_of<M>};

// ---- the field table of a record -----------------------------------------------------------

struct FieldOps {
  std::string_view key;
  FieldRule rule;
  bool optional = false;  // a std::optional member: absent from the object form reads as none
  void* (*access)(void* record);
  const ValueOps* ops;
  bool (*has_value)(const void* member) = nullptr;  // optional members only
};

struct RecordOps {
  const TypeInfo* info;
  std::span<const FieldOps> fields;
  json::Value (*initial_field_value)(std::size_t index);  // a field's JSON value in T{}
  bool omit_absent = false;                               // see OmitsAbsentFields
};

// A record whose declaration says `static constexpr bool omit_absent = true;` leaves its empty optionals out of
// both JSON forms instead of writing null (files whose readers tell an absent key from a null one).
template <class T>
concept OmitsAbsentFields = requires { requires Schema<T>::omit_absent; };

// The Field<T, M> at index I of T's declaration.
template <RecordType T, std::size_t I>
using FieldType = std::remove_cvref_t<decltype(field_at<I>(Schema<T>::fields))>;

template <RecordType T, std::size_t I>
void* access_field(void* record) {
  return &(static_cast<T*>(record)->*(field_at<I>(Schema<T>::fields).member));
}

template <class M>
bool optional_has_value(const void* member) {
  return static_cast<const M*>(member)->has_value();
}

template <class M>
constexpr bool (*has_value_of())(const void*) {
  if constexpr (is_std_optional<M>::value) return &optional_has_value<M>;
  else return nullptr;
}

template <RecordType T, std::size_t... I>
constexpr std::array<FieldOps, sizeof...(I)> make_field_table(std::index_sequence<I...>) {
  return {FieldOps{
      field_at<I>(Schema<T>::fields).key,
      field_at<I>(Schema<T>::fields).rule,
      is_std_optional<typename FieldType<T, I>::value_type>::value,
      &access_field<T, I>,
      &value_ops<typename FieldType<T, I>::value_type>,
      has_value_of<typename FieldType<T, I>::value_type>(),
  }...};
}

template <RecordType T>
struct RecordTable {
  static constexpr std::size_t kMaxFields = 64;  // the readers mark seen fields in a fixed bitmap
  static_assert(field_count<T>() <= kMaxFields, "a record of more than 64 fields needs a wider seen-field map");

  static constexpr auto fields = make_field_table<T>(std::make_index_sequence<field_count<T>()>{});

  static json::Value initial_field_value(std::size_t index) {
    T initial{};
    return fields[index].ops->to_value(fields[index].access(&initial));
  }

  static constexpr RecordOps ops{&Schema<T>::info, fields, &initial_field_value, OmitsAbsentFields<T>};
};

// Compiled once (record_codec.cpp).
bool read_record_json(json::TextReader& r, void* record, const RecordOps& ops);
json::Value record_to_value(const void* record, const RecordOps& ops);
bool record_from_value(const json::Value& in, void* record, const RecordOps& ops, std::string& error);
TypeDescriptor record_descriptor(const RecordOps& ops, std::optional<SchemaId> id);

struct EnumOps {
  const TypeInfo* info;
  std::span<const Variant> variants;
};

template <EnumType E>
inline constexpr EnumOps enum_ops{&Schema<E>::info, Schema<E>::variants};

bool read_enum_json(json::TextReader& r, std::uint32_t& index, const EnumOps& ops);
bool enum_from_value(const json::Value& in, std::uint32_t& index, const EnumOps& ops, std::string& error);
TypeDescriptor enum_descriptor(const EnumOps& ops, std::optional<SchemaId> id);

// Descriptors of primitives, strings and sequences.
TypeDescriptor scalar_descriptor(Kind kind, std::optional<SchemaId> id);
TypeDescriptor sequence_descriptor(Kind kind, const TypeDescriptor& element, std::size_t length,
                                   std::optional<SchemaId> id);

template <class M>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<M, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<M, std::uint8_t>) return Kind::U8;
  else if constexpr (std::is_same_v<M, std::uint16_t>) return Kind::U16;
  else if constexpr (std::is_same_v<M, std::uint32_t>) return Kind::U32;
  else if constexpr (std::is_same_v<M, std::uint64_t>) return Kind::U64;
  else if constexpr (std::is_same_v<M, std::int8_t>) return Kind::I8;
  else if constexpr (std::is_same_v<M, std::int16_t>) return Kind::I16;
  else if constexpr (std::is_same_v<M, std::int32_t>) return Kind::I32;
  else if constexpr (std::is_same_v<M, std::int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<M, float>) return Kind::F32;
  else if constexpr (std::is_same_v<M, double>) return Kind::F64;
  else if constexpr (std::is_same_v<M, std::string>) return Kind::String;
  else if constexpr (is_std_vector<M>::value) return Kind::List;
  else if constexpr (is_std_array<M>::value) return Kind::Array;
  else if constexpr (is_std_optional<M>::value) return Kind::Optional;
  else if constexpr (std::is_same_v<M, json::Value>) return Kind::Json;
  else if constexpr (RecordType<M>) return Kind::Record;
  else return Kind::Enum;
}

template <class M>
TypeDescriptor build_descriptor() {
  if constexpr (RecordType<M>) {
    return record_descriptor(RecordTable<M>::ops, schema_id_of<M>());
  } else if constexpr (EnumType<M>) {
    return enum_descriptor(enum_ops<M>, schema_id_of<M>());
  } else if constexpr (is_std_vector<M>::value || is_std_array<M>::value || is_std_optional<M>::value) {
    std::size_t length = 0;
    if constexpr (is_std_array<M>::value) length = std::tuple_size_v<M>;
    return sequence_descriptor(kind_of<M>(), descriptor_of<typename M::value_type>(), length, schema_id_of<M>());
  } else {
    return scalar_descriptor(kind_of<M>(), schema_id_of<M>());
  }
}

// Declared types keep theirs in Codec<T> (one per type, compiled with it); the others here.
template <class M>
const TypeDescriptor& descriptor_of() {
  if constexpr (RecordType<M> || EnumType<M>) {
    return Codec<M>::descriptor();
  } else {
    static const TypeDescriptor d = build_descriptor<M>();
    return d;
  }
}

}  // namespace zarn::core::schemas::detail

namespace zarn::core::schemas {

template <class T>
void Codec<T>::write_postcard(PostcardWriter& w, const T& v) requires PostcardForm<T> {
  if constexpr (HasCustomPostcard<T>) {
    Schema<T>::write_postcard(w, v);
  } else if constexpr (RecordType<T>) {
    for_each_field<T>([&](const auto& f) { postcard_put(w, v.*f.member); });
  } else if constexpr (EnumType<T>) {
    w.put_enum_index(static_cast<std::uint32_t>(v));
  } else {
    postcard_put(w, v);
  }
}

template <class T>
bool Codec<T>::read_postcard(PostcardReader& r, T& v) requires PostcardForm<T> {
  if constexpr (HasCustomPostcard<T>) {
    return Schema<T>::read_postcard(r, v);
  } else if constexpr (RecordType<T>) {
    return apply_fields([&](const auto&... f) { return (postcard_get(r, v.*f.member) && ...); }, Schema<T>::fields);
  } else if constexpr (EnumType<T>) {
    std::uint32_t index = 0;
    if (!r.get_enum_index(index, static_cast<std::uint32_t>(Schema<T>::variants.size()))) return false;
    v = static_cast<T>(index);
    return true;
  } else {
    return postcard_get(r, v);
  }
}

template <class T>
void Codec<T>::write_json(json::TextWriter& w, const T& v) {
  if constexpr (RecordType<T>) {
    w.begin_object();
    for_each_field<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::value_type;
      if constexpr (detail::OmitsAbsentFields<T> && is_std_optional<M>::value) {
        if (!(v.*f.member)) return;
      }
      w.key(f.key);
      detail::write_json(w, v.*f.member);
    });
    w.end_object();
  } else if constexpr (EnumType<T>) {
    w.string(Schema<T>::variants[static_cast<std::size_t>(v)].name);
  } else {
    detail::write_json(w, v);
  }
}

template <class T>
bool Codec<T>::read_json(json::TextReader& r, T& v) {
  if constexpr (RecordType<T>) {
    return detail::read_record_json(r, &v, detail::RecordTable<T>::ops);
  } else if constexpr (EnumType<T>) {
    std::uint32_t index = 0;
    if (!detail::read_enum_json(r, index, detail::enum_ops<T>)) return false;
    v = static_cast<T>(index);
    return true;
  } else {
    return detail::read_json(r, v);
  }
}

template <class T>
json::Value Codec<T>::to_value(const T& v) {
  if constexpr (RecordType<T>) {
    return detail::record_to_value(&v, detail::RecordTable<T>::ops);
  } else if constexpr (EnumType<T>) {
    return json::Value(std::string(Schema<T>::variants[static_cast<std::size_t>(v)].name));
  } else {
    return detail::to_value(v);
  }
}

template <class T>
bool Codec<T>::from_value(const json::Value& in, T& out, std::string& error) {
  if constexpr (RecordType<T>) {
    return detail::record_from_value(in, &out, detail::RecordTable<T>::ops, error);
  } else if constexpr (EnumType<T>) {
    std::uint32_t index = 0;
    if (!detail::enum_from_value(in, index, detail::enum_ops<T>, error)) return false;
    out = static_cast<T>(index);
    return true;
  } else {
    return detail::from_value(in, out, error);
  }
}

template <class T>
const TypeDescriptor& Codec<T>::descriptor() {
  static const TypeDescriptor d = detail::build_descriptor<T>();
  return d;
}

}  // namespace zarn::core::schemas

// In an instantiation file: compiles every generic operation for the type (the postcard ones only
// for a type that has that form).
#define ZARN_SCHEMA_INSTANTIATE(...) template struct ::zarn::core::schemas::Codec<__VA_ARGS__>;
