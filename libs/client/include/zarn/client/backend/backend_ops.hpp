#pragma once
// The operations of a custom backend: an object built outside the connection manager (a device family's
// own composite, or a test's) that serves a device record. Paths reach it as the caller gave them; it
// resolves them itself and reports failures with the same ClientError values as the other backends
// (Disconnected once it has been disconnected). One shared object per device, used from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/mpsc.hpp"

namespace zarn::client {

// The payload bytes of one stream message, shared by every receiver: the same message type as a native
// stream's, so that a stream handle reads every backend alike.
using RawStreamMessage = StreamMessage;

struct RawSubscription {
  std::uint16_t stream_id = 0;
  rt::broadcast::Receiver<RawStreamMessage> receiver;
};

class BackendOps {
 public:
  virtual ~BackendOps() = default;

  virtual std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) = 0;
  virtual std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) = 0;
  virtual std::expected<RawSubscription, ClientError> subscribe(std::string_view path) = 0;
  virtual std::expected<void, ClientError> publish(std::string_view path, std::span<const std::uint8_t> payload) = 0;
  // Callers do not look at the result.
  virtual std::expected<void, ClientError> disconnect() = 0;
  virtual bool is_connected() const = 0;
  // The backend's whole capability, caches included.
  virtual const DeviceCapability& capability() const = 0;
  // A new sender on the backend's stream-cancel channel (stream ids).
  virtual rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() = 0;
  virtual std::expected<std::shared_ptr<BackendOps>, ClientError> clone_for_publish() = 0;
  // The object itself, type-erased, when it keeps a reference to itself; null otherwise.
  virtual std::shared_ptr<void> arc_self() const = 0;
};

}  // namespace zarn::client
