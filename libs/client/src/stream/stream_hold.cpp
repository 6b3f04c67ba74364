#include "zarn/client/stream/stream_hold.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "zarn/client/device/session_streams.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
constexpr const char* kStreamHoldTarget = "zarn_client::stream";

asio::awaitable<void> send_release(StreamCancelSender tx, std::uint16_t stream_id) {
  if (auto sent = co_await tx.send(stream_id); !sent) {
    log::warn(kStreamHoldTarget, "Failed to send cancel for stream {}: {}", stream_id, "channel closed");
  }
}

std::expected<StreamMessage, ClientError> received(std::expected<StreamMessage, rt::broadcast::RecvError> r) {
  if (r) return std::move(*r);
  if (r.error().is_closed()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  log::warn(kStreamHoldTarget, "Stream receiver lagged by {} messages", r.error().lagged);
  return std::unexpected(ClientError::lagged(r.error().lagged));
}

}  // namespace

void release_stream(const StreamCancelSender& tx, std::uint16_t stream_id) {
  const rt::RuntimeKind here = rt::current_runtime_kind();
  auto sent = tx.try_send(stream_id);
  if (sent) return;
  if (sent.error().kind == rt::mpsc::TrySendErrorKind::Closed) {
    if (here == rt::RuntimeKind::None) {
      log::debug(kStreamHoldTarget, "Failed to send cancel for stream {} (no async context): {}", stream_id, "channel closed");
    } else {
      log::warn(kStreamHoldTarget, "Failed to send cancel for stream {}: {}", stream_id, "channel closed");
    }
    return;
  }
  // A full channel may be one that nothing reads (a backend that never serves its cancels): the send waits in
  // a task, never on the dropping thread. A current-thread runtime may never run again, so only a
  // multi-thread one takes the task; otherwise the shared stream runtime does.
  rt::spawn(here == rt::RuntimeKind::MultiThread ? rt::Runtime::current() : shared_stream_runtime(),
            send_release(tx, stream_id));
}

StreamHold::StreamHold(StreamSubscription sub, StreamCancelSender cancel_tx)
    : receiver_(std::move(sub.receiver)), cancel_tx_(std::move(cancel_tx)), stream_id_(sub.stream_id) {}

StreamHold::StreamHold(StreamHold&& o) noexcept
    : receiver_(std::move(o.receiver_)),
      cancel_tx_(std::exchange(o.cancel_tx_, std::nullopt)),
      stream_id_(o.stream_id_) {}

StreamHold& StreamHold::operator=(StreamHold&& o) noexcept {
  if (this != &o) {
    release();
    receiver_ = std::move(o.receiver_);
    cancel_tx_ = std::exchange(o.cancel_tx_, std::nullopt);
    stream_id_ = o.stream_id_;
  }
  return *this;
}

StreamHold::~StreamHold() { release(); }

void StreamHold::release() {
  if (!cancel_tx_) return;
  auto tx = std::move(*cancel_tx_);
  cancel_tx_.reset();
  release_stream(tx, stream_id_);
}

std::optional<StreamHold::Received> StreamHold::RecvBranch::poll() {
  auto r = hold->receiver_.on_recv().poll();
  if (!r) return std::nullopt;
  return received(std::move(*r));
}

asio::awaitable<std::expected<StreamMessage, ClientError>> StreamHold::recv() {
  co_return received(co_await receiver_.recv());
}

std::expected<StreamMessage, ClientError> StreamHold::try_recv() {
  auto r = receiver_.try_recv();
  if (!r) return std::unexpected(ClientError::of(ClientError::Kind::NoData));
  return received(std::move(*r));
}

std::expected<StreamMessage, ClientError> StreamHold::blocking_recv() {
  auto r = rt::block_in_place([this] { return receiver_.blocking_recv(); });
  if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  return received(std::move(*r));
}

}  // namespace zarn::client
