#pragma once
// The payload codec pair of the device client: a typed value to payload bytes and back, in the
// encoding that capability negotiation recorded for the resource or stream (0 postcard, 1 JSON, any
// other code little-endian bytes). Neither looks at schema ids or picks the encoding itself.
//
// Every failure is the bare SerializeError or DeserializeError; the reason goes only to a DEBUG
// record of target "zarn_client::stream" (none for postcard), formatted only when DEBUG is on.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/core/schemas/convertible.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::client {

using core::schemas::PayloadEncoding;

namespace detail {

// The postcard form goes through a zero-filled scratch buffer of 4096 bytes, which bounds it; the
// JSON text starts in room for 128 bytes.
inline constexpr core::schemas::PayloadWriteOptions kStreamPayloadWriteOptions{4096, 128};

// Writes the failure's DEBUG record and gives the bare error.
ClientError stream_encode_failure(const core::schemas::PayloadFailure& failure);
ClientError stream_decode_failure(const core::schemas::PayloadFailure& failure);

}  // namespace detail

template <core::schemas::ConvertiblePayload T>
std::expected<std::vector<std::uint8_t>, ClientError> encode_stream_payload(const T& value, PayloadEncoding encoding) {
  auto bytes = core::schemas::encode_typed_payload(value, encoding, detail::kStreamPayloadWriteOptions);
  if (!bytes) return std::unexpected(detail::stream_encode_failure(bytes.error()));
  return std::move(*bytes);
}

// Postcard reads from the first byte and ignores what follows the value; JSON takes the payload as
// one document (whitespace around it allowed); le_bytes only a byte sequence has.
template <core::schemas::ConvertiblePayload T>
std::expected<T, ClientError> decode_stream_payload(std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  auto value = core::schemas::read_typed_payload<T>(payload, encoding);
  if (!value) return std::unexpected(detail::stream_decode_failure(value.error()));
  return std::move(*value);
}

}  // namespace zarn::client
