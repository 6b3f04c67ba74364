// The failures of the payload codec pair: one DEBUG record each, then the bare error.
#include "zarn/client/stream/payload_codec.hpp"

#include "zarn/runtime/log.hpp"

namespace zarn::client::detail {
namespace {

constexpr std::string_view kPayloadCodecTarget = "zarn_client::stream";

}  // namespace

ClientError stream_encode_failure(const core::schemas::PayloadFailure& failure) {
  // A postcard failure (the value does not fit the scratch buffer) is dropped without a record.
  switch (failure.form) {
    case PayloadEncoding::Postcard: break;
    case PayloadEncoding::Json: rt::log::debug(kPayloadCodecTarget, "JSON serialize error: {}", failure.reason); break;
    default: rt::log::debug(kPayloadCodecTarget, "LE bytes serialize error: {}", failure.reason); break;
  }
  return ClientError::of(ClientError::Kind::SerializeError);
}

ClientError stream_decode_failure(const core::schemas::PayloadFailure& failure) {
  switch (failure.form) {
    case PayloadEncoding::Postcard: break;
    case PayloadEncoding::Json: rt::log::debug(kPayloadCodecTarget, "JSON deserialize error: {}", failure.reason); break;
    default: rt::log::debug(kPayloadCodecTarget, "LE bytes deserialize error: {}", failure.reason); break;
  }
  return ClientError::of(ClientError::Kind::DeserializeError);
}

}  // namespace zarn::client::detail
