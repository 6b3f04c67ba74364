#pragma once
// Every generic operation of one payload type behind plain function pointers. Code that serves every type by
// schema id (the conversions by id, the CLI's virtual reads and writes, its typed subscriptions) looks the
// type's operations up here and compiles none of them: the one table is built in schema_ops.cpp, from the type
// list of registry.hpp.
//
//   const SchemaOps* ops = schema_ops_by_id(0x0101);        // null for an id without a type
//   SchemaValue v(*ops);                                     // T{} of that type
//   auto failure = detail::read_payload_into(bytes, PayloadEncoding::Postcard, v.get(), ops->readers);
//   json::Value json = v.to_json_value();

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zarn/core/json/error.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/descriptor.hpp"
#include "zarn/core/schemas/schema.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::core::schemas {
namespace detail {

// The adapters of the table below. They exist for every schema type, nested ones included, so that a typed
// template can reach the same untyped rule as the code that knows a type by its id only.
template <class T>
bool from_value_into(const json::Value& in, void* value, std::string& error) {
  return from_value(in, *static_cast<T*>(value), error);
}

// The postcard form of T's declared fields in declaration order: its wire form, except that a type whose wire
// layout is its own is written field by field, as its descriptor describes it.
template <class T>
void write_fields_postcard(PostcardWriter& w, const void* value) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (RecordType<T> && HasCustomPostcard<T>) {
    for_each_field<T>([&](const auto& f) { postcard_put(w, v.*f.member); });
  } else {
    Codec<T>::write_postcard(w, v);
  }
}

}  // namespace detail

struct SchemaOps {
  SchemaId id = 0;
  std::size_t size = 0;
  std::size_t align = 0;
  void (*construct)(void* at);  // T{} in raw storage of size and align
  void (*destroy)(void* value);
  detail::PayloadReaders readers;  // postcard, JSON text (one value, the reader left after it), le_bytes
  detail::PayloadWriters writers;
  json::Value (*to_value)(const void* value);
  bool (*from_value)(const json::Value& in, void* value, std::string& error);
  const TypeDescriptor& (*descriptor)();
  void (*write_fields)(PostcardWriter& w, const void* value);  // detail::write_fields_postcard
};

// The operations of the payload type of `id`; null for an id without a type (0 included).
const SchemaOps* schema_ops_by_id(SchemaId id);

// The same for the ids of the conversion table (conversion_table.hpp) only.
const SchemaOps* convertible_schema_ops(SchemaId id);

// The operations of a payload type: the entry of its schema id.
template <class T>
const SchemaOps& schema_ops_of() {
  static_assert(schema_id_of<T>().has_value(), "only payload types (types with a schema id) have operations");
  return *schema_ops_by_id(*schema_id_of<T>());
}

// One value of a type known by its operations: T{} until it is filled, destroyed with the handle. Move-only.
class SchemaValue {
 public:
  explicit SchemaValue(const SchemaOps& ops);
  SchemaValue(SchemaValue&& o) noexcept : ops_(o.ops_), storage_(o.storage_) { o.storage_ = nullptr; }
  SchemaValue& operator=(SchemaValue&&) = delete;
  SchemaValue(const SchemaValue&) = delete;
  SchemaValue& operator=(const SchemaValue&) = delete;
  ~SchemaValue();

  const SchemaOps& ops() const { return *ops_; }
  void* get() { return storage_; }
  const void* get() const { return storage_; }

  // As to_json_value of the typed value.
  json::Value to_json_value() const { return ops_->to_value(storage_); }

 private:
  const SchemaOps* ops_;
  void* storage_;
};

// As from_json_text and from_json_value of the typed value: the same readers, the same errors.
std::expected<SchemaValue, json::JsonError> schema_value_from_json_text(const SchemaOps& ops, std::string_view text);
std::expected<SchemaValue, json::JsonError> schema_value_from_json_value(const SchemaOps& ops, const json::Value& in);

}  // namespace zarn::core::schemas
