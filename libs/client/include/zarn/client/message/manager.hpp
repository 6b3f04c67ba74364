#pragma once
// The message layer of one native device connection. `MessageManager` is a cheap handle (copies talk to
// the same actor); the actor task alone owns the transport. It matches replies to requests by session id
// and sequence number (session 0 for the replies to DISCOVER and HELLO), resends unanswered requests of
// the retransmitted types, fails them with a time-out when the retry budget is spent, and routes stream
// data to the registered stream channels.
//
//   auto mm = MessageManager::create(std::move(transport), MessageConfig::for_session(4000, 3));
//   core::WireFrame get = ...;                        // type, session id, node id and payload filled
//   auto reply = co_await mm.request_response(get);  // the layer sets the sequence number
//   if (!reply) ...reply.error(): OperationTimeout, Disconnected, Transport, Protocol "Decode failed: ..."...
//   auto r2 = mm.request_response_blocking(get);      // from a plain thread or a multi-thread worker
//   co_await mm.send_frame(fragment_bytes);           // frames that need no reply
//   mm.message_stats();                               // requests, retries, time-outs
//   co_await mm.shutdown();                           // pending requests end Disconnected
//
// The actor stops on shutdown(), when every handle is gone, or when the transport's receive fails; after
// that every operation answers Disconnected. A reader task of the actor's own receives from the
// transport, so no received frame is ever lost to a command being served.
//
// Arguments are taken by reference or span where they are not trivial: with GCC 12, a temporary with a
// destructor inside a co_await expression can be destroyed before the call has used it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/client/retry.hpp"
#include "zarn/client/transport/transport.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

struct MessageConfig {
  std::uint32_t backoff_kind = 0;  // 0: fixed delay, 1: exponential
  std::uint64_t max_delay_ms = 30'000;  // ceiling of the exponential delay
  std::uint64_t base_delay_ms = 1000;   // delay before the first resend (every resend when fixed)
  std::uint32_t max_retries = 3;        // resends before a request is given up
  std::uint64_t request_timeout_ms = 4000;  // how long request_response waits for its reply
  std::uint64_t command_channel_capacity = 32;
  std::uint64_t retry_tick_ms = 50;
  bool retries_enabled = true;

  // The device session's layer: a fixed delay of request_timeout / (max_retries + 1).
  static MessageConfig for_session(std::uint64_t request_timeout_ms, std::uint32_t max_retries);
  RetryPolicy retry_policy() const;
};

// Counted since the layer was created; each read on its own.
struct MessageStats {
  std::uint64_t requests = 0;  // requests the actor took
  std::uint64_t retries = 0;   // resends ordered
  std::uint64_t timeouts = 0;  // requests given up

  friend bool operator==(const MessageStats&, const MessageStats&) = default;
};

class MessageManager {
 public:
  // Takes the transport for good and starts the actor as a task on `runtime` (null: the calling
  // thread's runtime, which must exist). Does no I/O and does not fail.
  static MessageManager create(std::unique_ptr<Transport> transport, MessageConfig config,
                               rt::RuntimeHandle runtime = nullptr);

  // One request/response exchange. The frame's sequence number is taken from the connection's counter;
  // the reply's type and status are the caller's to check.
  asio::awaitable<std::expected<core::WireFrame, ClientError>> request_response(core::WireFrame request) const;
  // The exchange of a PUB or SUB: when the reply grants a stream, the actor registers `grant_to` under its
  // id before it dispatches any later frame, so the stream's first data, which the device may send right
  // behind the grant, is never dropped for want of a route.
  asio::awaitable<std::expected<core::WireFrame, ClientError>> request_stream(core::WireFrame request,
                                                                             const StreamSender& grant_to) const;
  // The same for blocking callers (CurrentThreadRuntimeNotSupported on a current-thread runtime,
  // nothing sent then).
  std::expected<core::WireFrame, ClientError> request_response_blocking(core::WireFrame request) const;

  // Hands encoded frame bytes (stream data, fragments) to the transport; the transport's verdict. The
  // bytes are copied before this returns.
  asio::awaitable<std::expected<void, ClientError>> send_frame(std::span<const std::uint8_t> bytes) const;

  // Asks the actor to stop; pending requests end Disconnected. Disconnected when it is gone already.
  asio::awaitable<std::expected<void, ClientError>> shutdown() const;

  // Stream channels (see dispatcher.hpp). Registering fails with Disconnected when the actor is gone;
  // unregistering a stream of a gone actor does nothing.
  asio::awaitable<std::expected<void, ClientError>> register_stream(std::uint16_t stream_id,
                                                                     const StreamSender& sender) const;
  asio::awaitable<void> unregister_stream(std::uint16_t stream_id) const;

  // The next value of the connection's sequence counter (from 1, wrapping), for frames sent with
  // send_frame that must share it with requests.
  std::uint32_t next_seq() const;

  MessageStats message_stats() const;
  // Complete stream messages dropped because no channel was registered under their stream id.
  std::uint64_t unrouted_stream_messages() const;
  const MessageConfig& config() const;
  // The runtime the actor runs on.
  const rt::RuntimeHandle& runtime() const;
  // The actor's task: finished once it has stopped and released the transport and its reader.
  rt::JoinHandle<void> actor_task() const;
  // True once the actor takes no more commands.
  bool is_closed() const;

  struct Shared;

 private:
  explicit MessageManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarn::client
