#pragma once
// The conversions by schema id between a resource's payload bytes and a generic JSON value, over
// the conversion table (schemas/conversion_table.hpp) through one dispatch. The bytes are in the
// encoding the resource negotiated (postcard, JSON or le_bytes), never assumed to be postcard: a
// payload read or written in the wrong encoding shows wrong values or corrupts the device's.
//
// Pure functions: the `get`, `set` and `sub` commands and the SDK call them alike.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::core::schemas {
struct SchemaOps;
}

namespace zarn::client {

struct ValueCodecError {
  enum class Kind : std::uint8_t {
    NoSchema,  // the id has no row of the conversion table
    Postcard,  // the payload codec failed, in whichever encoding the resource uses
    Json,      // the JSON value does not fit the type
  };
  Kind kind = Kind::NoSchema;
  std::string cause;  // the codec's or the JSON reader's own message; empty for NoSchema

  static ValueCodecError no_schema() { return {Kind::NoSchema, {}}; }
  static ValueCodecError postcard(std::string cause) { return {Kind::Postcard, std::move(cause)}; }
  static ValueCodecError json(std::string cause) { return {Kind::Json, std::move(cause)}; }

  // The fixed display text, without the cause.
  std::string_view to_string() const;
  friend bool operator==(const ValueCodecError&, const ValueCodecError&) = default;
};

// "message type not recognized by this CLI", "failed to parse data", "value does not match the expected type".
std::string_view to_string(ValueCodecError::Kind kind);

// The payload as the JSON value of the id's type: object members sorted by key, integers exact,
// floats as their shortest text at their own width, NaN and infinities as null. Postcard reads
// from the first byte and ignores what follows the value.
std::expected<core::json::Value, ValueCodecError> decode_frame_by_schema(core::schemas::SchemaId id,
                                                                         std::span<const std::uint8_t> payload,
                                                                         core::schemas::PayloadEncoding encoding);
// The same with the id's row of the conversion table looked up already (convertible_schema_ops), as a
// stream whose every frame has the one id decodes them.
std::expected<core::json::Value, ValueCodecError> decode_frame_with_ops(const core::schemas::SchemaOps& ops,
                                                                        std::span<const std::uint8_t> payload,
                                                                        core::schemas::PayloadEncoding encoding);

// The JSON value read into the id's type (its JSON field names, integers in range and without a
// fraction), then encoded as the payload of a raw SET. A number that read as an infinity (beyond
// its float field's range) is refused: nothing is encoded.
std::expected<std::vector<std::uint8_t>, ValueCodecError> encode_value_by_schema(
    core::schemas::SchemaId id, const core::json::Value& value, core::schemas::PayloadEncoding encoding);

}  // namespace zarn::client
