// The operations table of every payload type: the one place that instantiates them for the whole type list.
#include "zarn/core/schemas/schema_ops.hpp"

#include <new>
#include <utility>

#include "zarn/core/schemas/conversion_table.hpp"

namespace zarn::core::schemas {
namespace {

template <class T>
void construct_at(void* at) {
  ::new (at) T{};
}
template <class T>
void destroy_at(void* value) {
  static_cast<T*>(value)->~T();
}
template <class T>
json::Value value_of(const void* value) {
  return detail::to_value(*static_cast<const T*>(value));
}

template <class T>
constexpr SchemaOps ops_of_type{*schema_id_of<T>(),  sizeof(T),
                                alignof(T),           &construct_at<T>,
                                &destroy_at<T>,       detail::payload_readers<T>,
                                detail::payload_writers<T>, &value_of<T>,
                                &detail::from_value_into<T>, &Codec<T>::descriptor,
                                &detail::write_fields_postcard<T>};

}  // namespace

// The concept that typed templates check and the table agree on every payload type.
#define ZARN_SCHEMA_CONVERTIBLE_AGREES(T) \
  static_assert(ConvertiblePayload<T> == is_convertible_schema_id(*schema_id_of<T>()));
ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_CONVERTIBLE_AGREES)
#undef ZARN_SCHEMA_CONVERTIBLE_AGREES

const SchemaOps* schema_ops_by_id(SchemaId id) {
  auto ops = visit_schema(id, []<class T>(std::type_identity<T>) { return &ops_of_type<T>; });
  return ops ? *ops : nullptr;
}

const SchemaOps* convertible_schema_ops(SchemaId id) {
  return is_convertible_schema_id(id) ? schema_ops_by_id(id) : nullptr;
}

SchemaValue::SchemaValue(const SchemaOps& ops)
    : ops_(&ops), storage_(::operator new(ops.size, std::align_val_t(ops.align))) {
  try {
    ops.construct(storage_);
  } catch (...) {
    ::operator delete(storage_, std::align_val_t(ops.align));
    throw;
  }
}

SchemaValue::~SchemaValue() {
  if (!storage_) return;
  ops_->destroy(storage_);
  ::operator delete(storage_, std::align_val_t(ops_->align));
}

std::expected<SchemaValue, json::JsonError> schema_value_from_json_text(const SchemaOps& ops, std::string_view text) {
  SchemaValue value(ops);
  json::TextReader r(text);
  if (!ops.readers.json(r, value.get()) || !r.end_of_document()) {
    r.fix_position();
    return std::unexpected(r.error());
  }
  return value;
}

std::expected<SchemaValue, json::JsonError> schema_value_from_json_value(const SchemaOps& ops, const json::Value& in) {
  SchemaValue value(ops);
  std::string error;
  if (!ops.from_value(in, value.get(), error)) return std::unexpected(json::JsonError{std::move(error)});
  return value;
}

}  // namespace zarn::core::schemas
