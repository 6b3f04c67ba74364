// The conversions by schema id, through the operations table of the schema types: nothing here is compiled
// per type.
#include "zarn/client/value_conversion.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "zarn/core/schemas/descriptor.hpp"
#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::client {

namespace schemas = core::schemas;

namespace {

// The largest value decoded in place on the stack.
constexpr std::size_t kStackValueSize = 512;

// The reader takes a number beyond a float's range as an infinity; a device must never be sent one.
constexpr std::string_view kNonFinite = "a number is out of range for its float field (it would be sent as infinity)";

// Whether `v`, the JSON value written for a value described by `d`, holds null where a float stands: the
// value held a NaN or an infinity there.
bool holds_non_finite(const schemas::TypeDescriptor& d, const core::json::Value& v) {
  using schemas::Kind;
  switch (d.kind) {
    case Kind::F32:
    case Kind::F64: return v.is_null();
    case Kind::List:
    case Kind::Array:
      if (!v.is_array()) return false;
      for (const auto& e : v.as_array()) {
        if (holds_non_finite(*d.element, e)) return true;
      }
      return false;
    case Kind::Optional: return !v.is_null() && holds_non_finite(*d.element, v);
    case Kind::Record:
      if (!v.is_object()) return false;
      for (const auto& f : d.fields) {
        const auto it = v.as_object().find(f.key);
        if (it != v.as_object().end() && holds_non_finite(*f.type, it->second)) return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

std::string_view to_string(ValueCodecError::Kind kind) {
  switch (kind) {
    case ValueCodecError::Kind::NoSchema: return "message type not recognized by this CLI";
    case ValueCodecError::Kind::Postcard: return "failed to parse data";
    case ValueCodecError::Kind::Json: return "value does not match the expected type";
  }
  return "failed to parse data";
}

std::string_view ValueCodecError::to_string() const { return client::to_string(kind); }

std::expected<core::json::Value, ValueCodecError> decode_frame_by_schema(schemas::SchemaId id,
                                                                         std::span<const std::uint8_t> payload,
                                                                         schemas::PayloadEncoding encoding) {
  const schemas::SchemaOps* ops = schemas::convertible_schema_ops(id);
  if (!ops) return std::unexpected(ValueCodecError::no_schema());
  return decode_frame_with_ops(*ops, payload, encoding);
}

std::expected<core::json::Value, ValueCodecError> decode_frame_with_ops(const schemas::SchemaOps& ops,
                                                                        std::span<const std::uint8_t> payload,
                                                                        schemas::PayloadEncoding encoding) {
  const auto decode = [&](void* value) -> std::expected<core::json::Value, ValueCodecError> {
    if (auto failure = schemas::detail::read_payload_into(payload, encoding, value, ops.readers)) {
      return std::unexpected(ValueCodecError::postcard(std::move(failure->reason)));
    }
    return ops.to_value(value);
  };
  // A small type is read on the stack: a stream decodes every frame, and a heap block each time costs more than
  // the decoding of a small payload.
  if (ops.size <= kStackValueSize && ops.align <= alignof(std::max_align_t)) {
    alignas(std::max_align_t) std::byte storage[kStackValueSize];
    ops.construct(storage);
    struct Destroy {
      const schemas::SchemaOps& ops;
      void* value;
      ~Destroy() { ops.destroy(value); }
    } destroy{ops, storage};
    return decode(storage);
  }
  schemas::SchemaValue value(ops);
  return decode(value.get());
}

std::expected<std::vector<std::uint8_t>, ValueCodecError> encode_value_by_schema(schemas::SchemaId id,
                                                                                 const core::json::Value& value,
                                                                                 schemas::PayloadEncoding encoding) {
  const schemas::SchemaOps* ops = schemas::convertible_schema_ops(id);
  if (!ops) return std::unexpected(ValueCodecError::no_schema());
  auto typed = schemas::schema_value_from_json_value(*ops, value);
  if (!typed) return std::unexpected(ValueCodecError::json(typed.error().to_string()));
  if (holds_non_finite(ops->descriptor(), typed->to_json_value())) {
    return std::unexpected(ValueCodecError::json(std::string(kNonFinite)));
  }
  std::vector<std::uint8_t> bytes;
  if (auto failure = schemas::detail::write_payload_from(typed->get(), encoding, ops->writers, {}, bytes)) {
    return std::unexpected(ValueCodecError::postcard(std::move(failure->reason)));
  }
  return bytes;
}

}  // namespace zarn::client
