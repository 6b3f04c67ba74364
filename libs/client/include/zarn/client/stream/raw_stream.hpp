#pragma once
// A caller's hold on a device stream: its own receiver of the stream's messages, and a release sent
// once into the stream manager's cancel channel when the handle is dropped. Move-only; a moved-from
// handle sends nothing.
//
//   RawStream s(std::move(*sub), "hand/tactile", sm->cancel_sender());
//   auto m = co_await s.recv();     // StreamMessage; Disconnected at the end; Lagged(n) once per lag
//   auto m2 = s.blocking_recv();    // from a plain thread

#include <cstdint>
#include <expected>
#include <string>

#include "zarn/client/error.hpp"
#include "zarn/client/stream/manager.hpp"

namespace zarn::client {

// Sends the id into the cancel channel: on a runtime thread from a detached task (never waiting here),
// elsewhere blocking while the channel is full. A closed channel is logged, never an error.
void release_stream(const StreamCancelSender& tx, std::uint16_t stream_id);

class RawStream {
 public:
  RawStream(StreamSubscription sub, std::string path, StreamCancelSender cancel_tx);
  RawStream(RawStream&& o) noexcept;
  RawStream& operator=(RawStream&& o) noexcept;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  ~RawStream();

  asio::awaitable<std::expected<StreamMessage, ClientError>> recv();
  std::expected<StreamMessage, ClientError> blocking_recv();

  std::uint16_t stream_id() const { return stream_id_; }
  const std::string& path() const { return path_; }

 private:
  std::expected<StreamMessage, ClientError> received(std::expected<StreamMessage, rt::broadcast::RecvError> r);
  void release();

  std::string path_;
  rt::broadcast::Receiver<StreamMessage> receiver_;
  std::optional<StreamCancelSender> cancel_tx_;
  std::uint16_t stream_id_ = 0;
};

}  // namespace zarn::client
