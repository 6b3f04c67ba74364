#pragma once
// A caller's hold on a device stream: its own receiver of the stream's messages, and a release sent
// once into its backend's cancel channel when the handle is dropped. Move-only; a moved-from handle
// sends nothing. It keeps the device record that opened it alive (subscribe_raw, resource_ops.hpp).
//
//   RawStream s(device, std::move(*sub), "hand/tactile", sm->cancel_sender());
//   auto m = co_await s.recv();     // StreamMessage; Disconnected at the end; Lagged(n) once per lag
//   auto m2 = s.blocking_recv();    // from a plain thread

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zarn/client/error.hpp"
#include "zarn/client/stream/manager.hpp"

namespace zarn::client {

class ClientDevice;

// Sends the id into the cancel channel and never blocks: on a runtime thread from a detached task; on a
// plain thread at once, or, while the channel is full, from a task of the shared stream runtime. A closed
// channel is logged, never an error.
void release_stream(const StreamCancelSender& tx, std::uint16_t stream_id);

class RawStream {
 public:
  // `device` may be null (a stream opened on a session directly).
  RawStream(std::shared_ptr<ClientDevice> device, StreamSubscription sub, std::string path,
            StreamCancelSender cancel_tx);
  RawStream(RawStream&& o) noexcept;
  RawStream& operator=(RawStream&& o) noexcept;
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  ~RawStream();

  asio::awaitable<std::expected<StreamMessage, ClientError>> recv();
  std::expected<StreamMessage, ClientError> blocking_recv();

  std::uint16_t stream_id() const { return stream_id_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<ClientDevice>& device() const { return device_; }

 private:
  std::expected<StreamMessage, ClientError> received(std::expected<StreamMessage, rt::broadcast::RecvError> r);
  void release();

  std::shared_ptr<ClientDevice> device_;
  std::string path_;
  rt::broadcast::Receiver<StreamMessage> receiver_;
  std::optional<StreamCancelSender> cancel_tx_;
  std::uint16_t stream_id_ = 0;
};

}  // namespace zarn::client
