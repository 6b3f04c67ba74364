#include "zarn/client/stream/raw_stream.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "zarn/client/device/session_streams.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr const char* kTarget = "zarn_client::stream";

asio::awaitable<void> send_release(StreamCancelSender tx, std::uint16_t stream_id) {
  if (auto sent = co_await tx.send(stream_id); !sent) {
    log::warn(kTarget, "Failed to send cancel for stream {}: {}", stream_id, "channel closed");
  }
}

}  // namespace

void release_stream(const StreamCancelSender& tx, std::uint16_t stream_id) {
  if (rt::current_runtime_kind() != rt::RuntimeKind::None) {
    // Never waits here: the drop may be on a worker that the cancel task itself needs.
    rt::spawn(send_release(tx, stream_id));
    return;
  }
  auto sent = tx.try_send(stream_id);
  if (sent) return;
  if (sent.error().kind == rt::mpsc::TrySendErrorKind::Closed) {
    log::debug(kTarget, "Failed to send cancel for stream {} (no async context): {}", stream_id, "channel closed");
    return;
  }
  // A full channel may be one that nothing reads (a backend that never serves its cancels): the send waits
  // on the shared stream runtime, never on this thread.
  rt::spawn(shared_stream_runtime(), send_release(tx, stream_id));
}

RawStream::RawStream(std::shared_ptr<ClientDevice> device, StreamSubscription sub, std::string path,
                     StreamCancelSender cancel_tx)
    : device_(std::move(device)),
      path_(std::move(path)),
      receiver_(std::move(sub.receiver)),
      cancel_tx_(std::move(cancel_tx)),
      stream_id_(sub.stream_id) {}

RawStream::RawStream(RawStream&& o) noexcept
    : device_(std::move(o.device_)),
      path_(std::move(o.path_)),
      receiver_(std::move(o.receiver_)),
      cancel_tx_(std::exchange(o.cancel_tx_, std::nullopt)),
      stream_id_(o.stream_id_) {}

RawStream& RawStream::operator=(RawStream&& o) noexcept {
  if (this != &o) {
    release();
    device_ = std::move(o.device_);
    path_ = std::move(o.path_);
    receiver_ = std::move(o.receiver_);
    cancel_tx_ = std::exchange(o.cancel_tx_, std::nullopt);
    stream_id_ = o.stream_id_;
  }
  return *this;
}

RawStream::~RawStream() { release(); }

void RawStream::release() {
  if (!cancel_tx_) return;
  auto tx = std::move(*cancel_tx_);
  cancel_tx_.reset();
  release_stream(tx, stream_id_);
}

std::expected<StreamMessage, ClientError> RawStream::received(
    std::expected<StreamMessage, rt::broadcast::RecvError> r) {
  if (r) return std::move(*r);
  if (r.error().is_closed()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  log::warn(kTarget, "Stream receiver lagged by {} messages", r.error().lagged);
  ClientError e = ClientError::of(ClientError::Kind::Lagged);
  e.count = r.error().lagged;
  return std::unexpected(std::move(e));
}

asio::awaitable<std::expected<StreamMessage, ClientError>> RawStream::recv() {
  co_return received(co_await receiver_.recv());
}

std::expected<StreamMessage, ClientError> RawStream::blocking_recv() { return received(receiver_.blocking_recv()); }

}  // namespace zarn::client
