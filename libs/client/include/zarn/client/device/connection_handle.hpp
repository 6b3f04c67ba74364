#pragma once
// A cheap copy of the shared parts of one protocol connection, taken for one operation. It keeps
// those parts alive meanwhile, so a connection replaced in the meantime stays usable by operations
// already running. Every operation blocks its caller (the runtime rule of protocol_connection.hpp).
//
//   auto h = conn.device_connection();
//   auto value = h.device_get(resource_id, node_id);   // the value bytes after the reply's 5-byte head
//   auto ok = h.device_set(resource_id, node_id, bytes);
//   auto sub = h.device_subscribe(resource_id, node_id, "hand/tactile");   // receiver + stream id
//   auto id = h.device_publish(resource_id, node_id, "joint_command");     // the granted stream id
//   std::move(h).disconnect_session();                 // DISCONNECT when established, then Idle

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/client/stream/manager.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

namespace detail {
struct SessionCore;
}

class ConnectionHandle {
 public:
  explicit ConnectionHandle(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  // The session id, or Session(NotEstablished).
  std::expected<std::uint32_t, ClientError> established_session_id() const;
  // Sends a request (its seq is assigned) and waits for its reply, which must be of expected_type.
  std::expected<core::WireFrame, ClientError> request_round_trip(core::WireFrame request,
                                                                 std::uint8_t expected_type) const;

  // GET: the value after the reply's 5-byte head (possibly empty).
  std::expected<std::vector<std::uint8_t>, ClientError> device_get(std::uint16_t resource_id,
                                                                   std::uint16_t node_id) const;
  // SET: the value after the fixed 5-byte descriptor.
  std::expected<void, ClientError> device_set(std::uint16_t resource_id, std::uint16_t node_id,
                                              std::span<const std::uint8_t> value) const;
  // A device stream on the resource, through the session's stream manager (joined when one is open).
  // No established session, or none that has streams: Session(NotEstablished).
  std::expected<StreamSubscription, ClientError> device_subscribe(std::uint16_t resource_id, std::uint16_t node_id,
                                                                  std::string_view path, bool from_start = false) const;
  // A stream the host publishes on; the id the device granted. Same refusals as device_subscribe.
  std::expected<std::uint16_t, ClientError> device_publish(std::uint16_t resource_id, std::uint16_t node_id,
                                                           std::string_view path) const;
  // The session's stream manager, once the session has been established.
  std::shared_ptr<StreamManager> streams() const;

  // The message layer's request counts; they survive the session's end.
  MessageStats message_stats() const;
  // The message layer itself, for a caller that awaits its requests.
  const MessageManager& messages() const;
  // The runtime the connection's own tasks run on.
  const rt::RuntimeHandle& runtime() const;

  // Cancels the session's streams, sends DISCONNECT when the session is established (its failure is
  // ignored), resets the session to Idle and stops the message layer. The disconnect callback is not
  // called.
  std::expected<void, ClientError> disconnect_session() &&;

  const std::shared_ptr<detail::SessionCore>& core() const { return core_; }

 private:
  // The session's stream manager, once the session is established.
  std::expected<std::shared_ptr<StreamManager>, ClientError> established_streams() const;

  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace zarn::client
