// The conversions by schema id: one dispatch over the conversion table per direction. Each row only
// instantiates thin calls into codecs compiled once per type elsewhere.
#include "zarn/client/value_conversion.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "zarn/core/schemas/conversion_table.hpp"
#include "zarn/core/schemas/descriptor.hpp"

namespace zarn::client {

namespace schemas = core::schemas;

namespace {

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
  using Result = std::expected<core::json::Value, ValueCodecError>;
  auto row = schemas::visit_convertible_schema(id, [&]<class T>(std::type_identity<T>) -> Result {
    auto value = schemas::read_typed_payload<T>(payload, encoding);
    if (!value) return std::unexpected(ValueCodecError::postcard(std::move(value.error().reason)));
    return schemas::to_json_value(*value);
  });
  if (!row) return std::unexpected(ValueCodecError::no_schema());
  return std::move(*row);
}

std::expected<std::vector<std::uint8_t>, ValueCodecError> encode_value_by_schema(schemas::SchemaId id,
                                                                                 const core::json::Value& value,
                                                                                 schemas::PayloadEncoding encoding) {
  using Result = std::expected<std::vector<std::uint8_t>, ValueCodecError>;
  auto row = schemas::visit_convertible_schema(id, [&]<class T>(std::type_identity<T>) -> Result {
    auto typed = schemas::from_json_value<T>(value);
    if (!typed) return std::unexpected(ValueCodecError::json(typed.error().to_string()));
    if (holds_non_finite(schemas::Codec<T>::descriptor(), schemas::to_json_value(*typed))) {
      return std::unexpected(ValueCodecError::json(std::string(kNonFinite)));
    }
    auto bytes = schemas::encode_typed_payload(*typed, encoding);
    if (!bytes) return std::unexpected(ValueCodecError::postcard(std::move(bytes.error().reason)));
    return std::move(*bytes);
  });
  if (!row) return std::unexpected(ValueCodecError::no_schema());
  return std::move(*row);
}

}  // namespace zarn::client
