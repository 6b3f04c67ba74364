#include "zarn/client/device/connection_handle.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "session_core.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {

std::expected<std::uint32_t, ClientError> ConnectionHandle::established_session_id() const {
  const SessionState s = core_->state.read();
  if (s.state != SessionPhase::Established) return std::unexpected(ClientError(SessionError::not_established()));
  return s.session_id;
}

std::expected<core::WireFrame, ClientError> ConnectionHandle::request_round_trip(core::WireFrame request,
                                                                                 std::uint8_t expected_type) const {
  return detail::bridge(core_->runtime, detail::round_trip(core_->messages, std::move(request), expected_type));
}

std::expected<std::vector<std::uint8_t>, ClientError> ConnectionHandle::device_get(std::uint16_t resource_id,
                                                                                   std::uint16_t node_id) const {
  auto session_id = established_session_id();
  if (!session_id) return std::unexpected(session_id.error());
  auto frame = build_get_request(*session_id, node_id, 0, resource_id);
  if (!frame) return std::unexpected(ClientError(frame.error()));
  auto reply = request_round_trip(*frame, msg::GET_RESP);
  if (!reply) return std::unexpected(reply.error());
  auto value = check_get_reply(*reply);
  if (!value) return std::unexpected(ClientError(value.error()));
  return std::vector<std::uint8_t>(value->begin(), value->end());
}

std::expected<void, ClientError> ConnectionHandle::device_set(std::uint16_t resource_id, std::uint16_t node_id,
                                                              std::span<const std::uint8_t> value) const {
  auto session_id = established_session_id();
  if (!session_id) return std::unexpected(session_id.error());
  auto frame = build_set_request(*session_id, node_id, 0, resource_id, value);
  if (!frame) return std::unexpected(ClientError(frame.error()));
  auto reply = request_round_trip(*frame, msg::SET_RESP);
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = check_reply(*reply, msg::SET); !ok) return std::unexpected(ClientError(ok.error()));
  return {};
}

std::expected<std::shared_ptr<StreamManager>, ClientError> ConnectionHandle::established_streams() const {
  if (auto established = established_session_id(); !established) return std::unexpected(established.error());
  auto sm = core_->streams();
  if (!sm) return std::unexpected(ClientError(SessionError::not_established()));
  return sm;
}

std::expected<StreamSubscription, ClientError> ConnectionHandle::device_subscribe(std::uint16_t resource_id,
                                                                                 std::uint16_t node_id,
                                                                                 std::string_view path,
                                                                                 bool from_start) const {
  auto sm = established_streams();
  if (!sm) return std::unexpected(sm.error());
  return detail::bridge(core_->runtime, (*sm)->subscribe(std::string(path), resource_id, node_id, from_start));
}

std::expected<std::uint16_t, ClientError> ConnectionHandle::device_publish(std::uint16_t resource_id,
                                                                           std::uint16_t node_id,
                                                                           std::string_view path) const {
  auto sm = established_streams();
  if (!sm) return std::unexpected(sm.error());
  return detail::bridge(core_->runtime, (*sm)->publish(std::string(path), resource_id, node_id));
}

std::shared_ptr<StreamManager> ConnectionHandle::streams() const { return core_->streams(); }
MessageStats ConnectionHandle::message_stats() const { return core_->messages.message_stats(); }
const MessageManager& ConnectionHandle::messages() const { return core_->messages; }
const rt::RuntimeHandle& ConnectionHandle::runtime() const { return core_->runtime; }

std::expected<void, ClientError> ConnectionHandle::disconnect_session() && {
  // Nothing can be sent from a current-thread runtime: refuse before touching the session.
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) {
    return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  auto core = std::move(core_);
  if (auto streams = core->streams()) {
    // cancel_all itself always succeeds; only a runtime that is gone can fail it, and the session is
    // closed all the same.
    (void)detail::bridge(core->runtime, streams->cancel_all());
  }
  // A session closed on purpose is not lost: the heartbeat must not report it as a time-out.
  core->heartbeat_stop = true;
  const SessionState s = core->state.read();
  if (s.state == SessionPhase::Established) {
    auto frame = build_disconnect_request(s.session_id, 0, 0);
    if (!frame) return std::unexpected(ClientError(frame.error()));
    core->state.update([](SessionState& st) { st.state = SessionPhase::Closing; });
    auto reply = detail::bridge(core->runtime, detail::round_trip(core->messages, *frame, msg::DISCONNECT_RESP));
    if (reply) {
      if (auto head = core::parse_reply_status(reply->payload.view())) {
        rt::log::info(detail::kDeviceTarget, "Disconnected: status={}", head->status);
      }
    }
  }
  core->state.update([](SessionState& st) { st.reset(); });
  (void)detail::bridge(core->runtime, [](MessageManager m) -> asio::awaitable<std::expected<void, ClientError>> {
    co_return co_await m.shutdown();
  }(core->messages));
  return {};
}

}  // namespace zarn::client
