#pragma once
// What every stream handle holds of its device stream: a receiver of its own and the one release of its
// share. Move-only; the release goes once into the backend's cancel channel when the hold is dropped (a
// moved-from hold sends nothing).
//
//   StreamHold h(std::move(sub), cancel_sender);
//   auto m = co_await h.recv();     // StreamMessage; Disconnected at the end (for good); Lagged(n) once per lag
//   auto n = h.try_recv();          // NoData at once when nothing is pending
//   auto b = h.blocking_recv();     // from blocking code (the runtime rule below)
//   co_await rt::select_biased(stop.on_cancelled(), h.on_recv());   // a branch of a select, nothing lost
//
// A lag is a WARN "Stream receiver lagged by {} messages"; the next receive gives the oldest message kept.

#include <cstdint>
#include <expected>
#include <optional>

#include "zarn/client/error.hpp"
#include "zarn/client/stream/manager.hpp"

namespace zarn::client {

// Sends the id into the cancel channel and never blocks: at once, or, while the channel is full, from a
// detached task (of the dropping thread's multi-thread runtime, else of the shared stream runtime). A closed
// channel is logged (WARN on a runtime thread, DEBUG elsewhere), never an error.
void release_stream(const StreamCancelSender& tx, std::uint16_t stream_id);

class StreamHold {
 public:
  StreamHold(StreamSubscription sub, StreamCancelSender cancel_tx);
  StreamHold(StreamHold&& o) noexcept;
  StreamHold& operator=(StreamHold&& o) noexcept;
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  ~StreamHold();

  using Received = std::expected<StreamMessage, ClientError>;
  // recv() as a branch of the runtime's select: it takes a message only when it is returned.
  struct RecvBranch {
    using value_type = Received;
    StreamHold* hold;
    std::optional<Received> poll();
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { hold->receiver_.on_recv().subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { hold->receiver_.on_recv().unsubscribe(w); }
  };
  RecvBranch on_recv() { return RecvBranch{this}; }

  asio::awaitable<std::expected<StreamMessage, ClientError>> recv();
  std::expected<StreamMessage, ClientError> try_recv();
  // Outside any runtime it waits here; on a multi-thread worker in place (the worker lends the runtime
  // another thread); on a current-thread runtime it is refused (CurrentThreadRuntimeNotSupported).
  std::expected<StreamMessage, ClientError> blocking_recv();

  std::uint16_t stream_id() const { return stream_id_; }

 private:
  void release();

  rt::broadcast::Receiver<StreamMessage> receiver_;
  std::optional<StreamCancelSender> cancel_tx_;
  std::uint16_t stream_id_ = 0;
};

}  // namespace zarn::client
