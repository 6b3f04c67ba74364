#pragma once
// A caller's hold on a device stream, undecoded: its own receiver of the stream's messages, and a release
// sent once into its backend's cancel channel when the handle is dropped (stream_hold.hpp). Move-only. It
// keeps the device record that opened it alive (subscribe_raw, resource_ops.hpp).
//
//   RawStream s(device, std::move(*sub), "hand/tactile", sm->cancel_sender());
//   auto m = co_await s.recv();     // StreamMessage; Disconnected at the end; Lagged(n) once per lag
//   auto m2 = s.blocking_recv();    // from blocking code

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "zarn/client/error.hpp"
#include "zarn/client/stream/stream_hold.hpp"

namespace zarn::client {

class ClientDevice;

class RawStream {
 public:
  // `device` may be null (a stream opened on a session directly).
  RawStream(std::shared_ptr<ClientDevice> device, StreamSubscription sub, std::string path,
            StreamCancelSender cancel_tx)
      : device_(std::move(device)), path_(std::move(path)), hold_(std::move(sub), std::move(cancel_tx)) {}

  asio::awaitable<std::expected<StreamMessage, ClientError>> recv() { return hold_.recv(); }
  StreamHold::RecvBranch on_recv() { return hold_.on_recv(); }
  std::expected<StreamMessage, ClientError> try_recv() { return hold_.try_recv(); }
  std::expected<StreamMessage, ClientError> blocking_recv() { return hold_.blocking_recv(); }

  std::uint16_t stream_id() const { return hold_.stream_id(); }
  const std::string& path() const { return path_; }
  const std::shared_ptr<ClientDevice>& device() const { return device_; }

 private:
  // Declared first, so the record outlives the release and the receiver.
  std::shared_ptr<ClientDevice> device_;
  std::string path_;
  StreamHold hold_;
};

}  // namespace zarn::client
