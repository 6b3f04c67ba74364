#include "zarn/client/manager/async_set.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::client {
namespace {

ClientError async_set_protocol(std::string text) { return ClientError::with_text(ClientError::Kind::Protocol, std::move(text)); }

// What the native write needs once the session's lock is released.
struct NativeWrite {
  MessageManager messages;
  core::WireFrame request;
};

using Reply = std::vector<std::uint8_t>;

// The write of both forms; `call`: a Zenoh-shared device is asked with a query that waits for its reply's data,
// where a plain write is a SET of the layer.
asio::awaitable<std::expected<Reply, ClientError>> write_async(const ClientDevice& device, std::string path,
                                                              std::expected<Reply, ClientError> encoded, bool call) {
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto row = resource_row(device, path);
  if (!row) co_return std::unexpected(std::move(row.error()));
  const auto* native = std::get_if<NativeBackend>(&device.backend());
  if (native == nullptr) {
    auto* zenoh = zenoh_backend_of(device.backend());
    if (call && zenoh != nullptr) co_return zenoh->zenoh_call(path, *encoded);
    auto set = path_backend_ops(device.backend())->set(path, *encoded);
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return Reply{};
  }

  auto write = native->session->with_connection(
      [&](const ProtocolConnection& c) -> std::expected<NativeWrite, ClientError> {
        const auto session_id = c.session_id();
        if (!c.is_session_active() || !session_id) return std::unexpected(SessionError::not_established());
        auto request = build_set_request(*session_id, row->node_id, 0, row->resource_id, *encoded);
        if (!request) return std::unexpected(ProtocolError::serialize_error());
        return NativeWrite{c.device_connection().messages(), std::move(*request)};
      });
  if (!write) co_return std::unexpected(std::move(write.error()));

  auto reply = co_await write->messages.request_response(std::move(write->request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->header.msg_type != msg::SET_RESP) {
    co_return std::unexpected(
        async_set_protocol(fmt::format("Unexpected response type: expected {:#x}, got {:#x}", msg::SET_RESP, reply->header.msg_type)));
  }
  const auto head = core::parse_reply_status(reply->payload.view());
  if (!head) co_return std::unexpected(ClientError::of(ClientError::Kind::DeserializeError));
  if (head->status != 0) {
    ClientError refused = async_set_protocol(fmt::format("Server error: {}", head->status));
    refused.status = core::status_code_from_u16(head->status);
    co_return std::unexpected(std::move(refused));
  }
  const auto body = reply->payload.view().subspan(core::kReplyPrefixLen);
  co_return Reply(body.begin(), body.end());
}

}  // namespace

asio::awaitable<std::expected<void, ClientError>> set_encoded_async(const ClientDevice& device, std::string path,
                                                                    std::expected<Reply, ClientError> encoded) {
  auto op = write_async(device, std::move(path), std::move(encoded), false);
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<std::expected<Reply, ClientError>> set_encoded_call_async(const ClientDevice& device, std::string path,
                                                                         std::expected<Reply, ClientError> encoded) {
  return write_async(device, std::move(path), std::move(encoded), true);
}

}  // namespace zarn::client
