#pragma once
// The host's side of a stream it publishes to a device: every value goes as stream data on the stream id the
// device granted, encoded in the resource's payload encoding. Move-only; dropping it releases the stream
// through the session's cancel channel, once.
//
//   auto pub = publish_typed(*dev, "joint_command");     // manager/typed_streams.hpp
//   pub->publish(frame);                                 // a JointCommandFrame; blocking
//   pub->publish_raw(bytes);
//
// Both block the caller until the data is sent: on a multi-thread worker in place, outside any runtime on
// the shared stream runtime, on a current-thread runtime not at all (CurrentThreadRuntimeNotSupported).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "zarn/client/device/session_streams.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/stream/manager.hpp"
#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"

namespace zarn::client {

class StreamPublisher {
 public:
  StreamPublisher(std::shared_ptr<StreamDataSender> streams, StreamCancelSender cancel_tx, std::uint16_t stream_id,
                  PayloadEncoding encoding);
  StreamPublisher(StreamPublisher&& o) noexcept;
  StreamPublisher& operator=(StreamPublisher&& o) noexcept;
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;
  ~StreamPublisher();

  // SerializeError (nothing sent) when the frame does not encode in the stream's encoding.
  std::expected<void, ClientError> publish(const core::schemas::JointCommandFrame& frame);
  std::expected<void, ClientError> publish_raw(std::span<const std::uint8_t> payload);

  std::uint16_t stream_id() const { return stream_id_; }
  PayloadEncoding encoding() const { return encoding_; }

 private:
  void release();

  std::shared_ptr<StreamDataSender> streams_;
  std::optional<StreamCancelSender> cancel_tx_;
  std::uint16_t stream_id_ = 0;
  PayloadEncoding encoding_ = PayloadEncoding::Postcard;
};

}  // namespace zarn::client
