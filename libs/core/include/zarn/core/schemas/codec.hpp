#pragma once
// The generic operations over declared types. Codec<T> is defined once (codec_impl.hpp) and compiled
// per type in an instantiation file; headers only see its declaration, so a change to
// one schema header recompiles that family's file and the code that uses the type, nothing else.
// The free functions below take any composition of declared types (a list of poses, say).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/error.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/descriptor.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

template <class T>
struct Codec {
  static void write_postcard(PostcardWriter& w, const T& v) requires PostcardForm<T>;
  static bool read_postcard(PostcardReader& r, T& v) requires PostcardForm<T>;
  static void write_json(json::TextWriter& w, const T& v);
  static bool read_json(json::TextReader& r, T& v);
  static json::Value to_value(const T& v);
  static bool from_value(const json::Value& in, T& out, std::string& error);
  static const TypeDescriptor& descriptor();
};

}  // namespace zarn::core::schemas

#include "zarn/core/schemas/value_codec.hpp"

namespace zarn::core::schemas {

// The type path that messages name: zarn_core::schemas::generated::<module>::<Name> for a schema
// type, the short name ("u8", "f32", "bool") for a primitive. T must be a listed type.
template <class T>
const std::string& qualified_name() {
  return Codec<T>::descriptor().qualified_name;
}

// JSON text of a value, fields in declaration order: compact, or indented by two spaces.
template <class T>
std::string serialize_json(const T& v, bool pretty = false) {
  std::string out;
  json::TextWriter w(out, pretty);
  detail::write_json(w, v);
  return out;
}

// Reads one value from JSON text (object or array form for records); only whitespace may follow.
template <class T>
std::expected<T, json::JsonError> from_json_text(std::string_view text) {
  json::TextReader r(text);
  T value{};
  if (!detail::read_json(r, value) || !r.end_of_document()) {
    r.fix_position();
    return std::unexpected(r.error());
  }
  return value;
}

// The value as a generic JSON value (object members in ascending key order).
template <class T>
json::Value to_json_value(const T& v) {
  return detail::to_value(v);
}

// Reads a value from a generic JSON value; errors carry no position.
template <class T>
std::expected<T, json::JsonError> from_json_value(const json::Value& in) {
  T value{};
  std::string error;
  if (!detail::from_value(in, value, error)) return std::unexpected(json::JsonError{std::move(error)});
  return value;
}

// The little-endian byte form, which only a byte sequence has (its bytes as they are).
template <class T>
std::expected<std::vector<std::uint8_t>, std::string> to_le_bytes(const T& v) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return v;
  } else {
    (void)v;
    return std::unexpected(qualified_name<T>() + " does not support le_bytes serialization");
  }
}

template <class T>
std::expected<T, std::string> from_le_bytes(std::span<const std::uint8_t> bytes) {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return T(bytes.begin(), bytes.end());
  } else {
    (void)bytes;
    return std::unexpected(qualified_name<T>() + " does not support le_bytes deserialization");
  }
}

}  // namespace zarn::core::schemas

// Declared records and enumerations take part in the generic postcard forms of postcard.hpp.
template <class T>
  requires((zarn::core::schemas::RecordType<T> || zarn::core::schemas::EnumType<T>) &&
           zarn::core::schemas::PostcardForm<T>)
struct zarn::core::PostcardTraits<T> {
  static void write(PostcardWriter& w, const T& v) { zarn::core::schemas::Codec<T>::write_postcard(w, v); }
  static bool read(PostcardReader& r, T& v) { return zarn::core::schemas::Codec<T>::read_postcard(r, v); }
};

// After a type's declaration: its codecs are compiled elsewhere (ZARN_SCHEMA_INSTANTIATE). Member by member
// rather than the whole class: declaring the class would check the postcard members' constraint, whether the
// type holds a free JSON value anywhere, for every listed type in every unit that includes the header. The
// postcard members need no declaration here: only the instantiation files see their definitions.
#define ZARN_SCHEMA_EXTERN(...)                                                                               \
  extern template auto ::zarn::core::schemas::Codec<__VA_ARGS__>::write_json(::zarn::core::json::TextWriter&,  \
                                                                             const __VA_ARGS__&)->void;       \
  extern template auto ::zarn::core::schemas::Codec<__VA_ARGS__>::read_json(::zarn::core::json::TextReader&,   \
                                                                            __VA_ARGS__&)->bool;              \
  extern template auto ::zarn::core::schemas::Codec<__VA_ARGS__>::to_value(const __VA_ARGS__&)                 \
      ->::zarn::core::json::Value;                                                                            \
  extern template auto ::zarn::core::schemas::Codec<__VA_ARGS__>::from_value(const ::zarn::core::json::Value&, \
                                                                             __VA_ARGS__&, std::string&)->bool; \
  extern template auto ::zarn::core::schemas::Codec<__VA_ARGS__>::descriptor()                                 \
      ->const ::zarn::core::schemas::TypeDescriptor&;
