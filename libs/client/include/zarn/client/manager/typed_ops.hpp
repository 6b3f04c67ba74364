#pragma once
// Typed reads and writes of a resource by path, for every type of the conversion table (119 of them):
// the raw operations' look-up and dispatch, the schema rule (schema_rule.hpp) before any request, and the
// payload codecs in the row's encoding.
//
//   auto rate = get_typed<std::uint16_t>(*dev, "hand/rate");     // T, or ClientError
//   auto ok = set_typed(*dev, "/hand/gain", MitParams{...});     // success, or ClientError
//
// Failures in order: PathNotFound (caller's text), SchemaMismatch, then (writes) SerializeError before
// anything is sent; the backend's own errors unchanged; (reads) DeserializeError for a reply that does not
// decode. Both block until the backend has answered (the native bridge's runtime rule).

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/schema_rule.hpp"
#include "zarn/client/stream/payload_codec.hpp"

namespace zarn::client {

// What a typed read got: the reply bytes and the encoding they are in.
struct TypedReply {
  std::vector<std::uint8_t> bytes;
  PayloadEncoding encoding = PayloadEncoding::Postcard;
};

// The typed operations' one body each, the value type reduced to its rule and codec.
std::expected<TypedReply, ClientError> get_checked(const ClientDevice& device, std::string_view path, SchemaRule rule);
using PayloadEncoder = std::function<std::expected<std::vector<std::uint8_t>, ClientError>(PayloadEncoding)>;
std::expected<void, ClientError> set_checked(const ClientDevice& device, std::string_view path, SchemaRule rule,
                                             const PayloadEncoder& encode);

template <core::schemas::ConvertiblePayload T>
std::expected<T, ClientError> get_typed(const ClientDevice& device, std::string_view path) {
  auto reply = get_checked(device, path, schema_rule_of<T>());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_stream_payload<T>(reply->bytes, reply->encoding);
}

template <core::schemas::ConvertiblePayload T>
std::expected<void, ClientError> set_typed(const ClientDevice& device, std::string_view path, T value) {
  return set_checked(device, path, schema_rule_of<T>(),
                     [&value](PayloadEncoding e) { return encode_stream_payload(value, e); });
}

}  // namespace zarn::client
