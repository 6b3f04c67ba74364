/*
 * Sends payloads on one stream and asks for the stream to be cancelled when the publisher lets go
 * of it. A command frame is encoded first and then takes the same raw send as ready-made bytes. An
 * engaged cancel sender marks ownership of the stream: release empties it before sending the id,
 * so a second release does nothing.
 */
#include "zarn/client/stream/publisher.hpp"

#include <utility>

#include "zarn/client/stream/stream_hold.hpp"

namespace zarn::client {

StreamPublisher::StreamPublisher(std::shared_ptr<StreamDataSender> streams, StreamCancelSender cancel_tx,
                                 std::uint16_t stream_id, PayloadEncoding encoding)
    : streams_(std::move(streams)), cancel_tx_(std::move(cancel_tx)), stream_id_(stream_id), encoding_(encoding) {}

// A moved-from optional stays engaged, so the exchange empties the source; otherwise both objects
// would cancel the same stream.
StreamPublisher::StreamPublisher(StreamPublisher&& o) noexcept
    : streams_(std::move(o.streams_)),
      cancel_tx_(std::exchange(o.cancel_tx_, std::nullopt)),
      stream_id_(o.stream_id_),
      encoding_(o.encoding_) {}

StreamPublisher& StreamPublisher::operator=(StreamPublisher&& o) noexcept {
  if (this != &o) {
    release();
    streams_ = std::move(o.streams_);
    cancel_tx_ = std::exchange(o.cancel_tx_, std::nullopt);
    stream_id_ = o.stream_id_;
    encoding_ = o.encoding_;
  }
  return *this;
}

StreamPublisher::~StreamPublisher() { release(); }

void StreamPublisher::release() {
  if (!cancel_tx_) return;
  auto tx = std::move(*cancel_tx_);
  cancel_tx_.reset();
  release_stream(tx, stream_id_);
}

std::expected<void, ClientError> StreamPublisher::publish(const core::schemas::JointCommandFrame& frame) {
  auto bytes = encode_stream_payload(frame, encoding_);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return publish_raw(*bytes);
}

std::expected<void, ClientError> StreamPublisher::publish_raw(std::span<const std::uint8_t> payload) {
  if (!streams_) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));  // moved from
  return send_stream_data(*streams_, stream_id_, payload);
}

}  // namespace zarn::client
