#pragma once
// The typed view of one device stream: every message decoded as T in the resource's payload encoding
// (payload_codec.hpp). Move-only; dropping it releases its share of the device stream (stream_hold.hpp).
//
//   auto s = subscribe_typed<TactileFrame>(*dev, "l_tactile");   // manager/typed_streams.hpp
//   while (auto v = co_await s->recv()) ...                         // T
//   s->try_recv();        // NoData at once when nothing is pending (the recorder's drain)
//
// A message that does not decode is a DeserializeError and a lag is Lagged(n); neither ends the stream,
// and the next receive goes on with the following message. Only Disconnected is final.

#include <cstdint>
#include <expected>

#include "zarn/client/error.hpp"
#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/client/stream/stream_hold.hpp"

namespace zarn::client {

template <core::schemas::ConvertiblePayload T>
class TypedStream {
 public:
  TypedStream(StreamHold hold, PayloadEncoding encoding) : hold_(std::move(hold)), encoding_(encoding) {}

  asio::awaitable<std::expected<T, ClientError>> recv() { co_return decoded(co_await hold_.recv()); }
  std::expected<T, ClientError> try_recv() { return decoded(hold_.try_recv()); }
  std::expected<T, ClientError> blocking_recv() { return decoded(hold_.blocking_recv()); }

  std::uint16_t stream_id() const { return hold_.stream_id(); }
  PayloadEncoding encoding() const { return encoding_; }

 private:
  std::expected<T, ClientError> decoded(std::expected<StreamMessage, ClientError> m) const {
    if (!m) return std::unexpected(std::move(m.error()));
    return decode_stream_payload<T>(**m, encoding_);  // the shared message is read in place
  }

  StreamHold hold_;
  PayloadEncoding encoding_;
};

}  // namespace zarn::client
