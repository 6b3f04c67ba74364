// The conversions by schema id, through the operations table of the schema types: nothing here is compiled
// per type.
#include "zarn/client/value_conversion.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "zarn/core/schemas/schema_ops.hpp"

namespace zarn::client {

namespace schemas = core::schemas;

namespace {

// The largest value decoded in place on the stack.
constexpr std::size_t kStackValueSize = 512;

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
  std::vector<std::uint8_t> bytes;
  if (auto failure = schemas::detail::write_payload_from(typed->get(), encoding, ops->writers, {}, bytes)) {
    return std::unexpected(ValueCodecError::postcard(std::move(failure->reason)));
  }
  return bytes;
}

}  // namespace zarn::client
