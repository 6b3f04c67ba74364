/*
 * Gives callers an asynchronous interface to the actor task that owns the transport. Calls become
 * commands on one bounded channel; requests and raw sends also carry a one-shot sender through
 * which the actor answers. create makes the channel and the counters and spawns the actor, and
 * Shared keeps the caller's side of them alive. Requests pass through exchange, which numbers and
 * encodes the frame, queues it, then waits for the reply or the time limit.
 */
#include "zarn/client/message/manager.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>

#include "message/actor.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client {

using message::Bytes;
using message::MessageCommand;

// Spreads the timeout evenly over the first attempt and its retries: 3000 ms with 2 retries gives
// a delay of 3000 / 3 = 1000 ms. The widening to 64 bits keeps the + 1 from wrapping to a zero
// divisor at the largest max_retries.
MessageConfig MessageConfig::for_session(std::uint64_t request_timeout_ms, std::uint32_t max_retries) {
  MessageConfig c;
  c.backoff_kind = 0;
  c.base_delay_ms = request_timeout_ms / (static_cast<std::uint64_t>(max_retries) + 1);
  c.max_retries = max_retries;
  c.request_timeout_ms = request_timeout_ms;
  c.command_channel_capacity = 32;
  c.retry_tick_ms = 50;
  c.retries_enabled = true;
  return c;
}

// Any kind other than 1 means a fixed delay, and max_delay_ms then has no effect.
RetryPolicy MessageConfig::retry_policy() const {
  if (backoff_kind == 1) return RetryPolicy::exponential(base_delay_ms, max_delay_ms);
  return RetryPolicy::fixed(base_delay_ms);
}

// Held by the manager and by each exchange in progress, but not by the actor. When the last holder
// goes, the command sender goes with it, and the closed channel ends the actor.
struct MessageManager::Shared {
  MessageConfig config;
  rt::mpsc::Sender<MessageCommand> commands;
  // Uniqueness is all that is asked of this counter, so relaxed increments are enough. It wraps
  // after 2^32 numbers.
  std::atomic<std::uint32_t> seq{1};
  std::shared_ptr<message::StatsCounters> stats;
  rt::RuntimeHandle runtime;
  rt::JoinHandle<void> actor;

  Shared(MessageConfig c, rt::mpsc::Sender<MessageCommand> tx, std::shared_ptr<message::StatsCounters> s,
         rt::RuntimeHandle r)
      : config(c), commands(std::move(tx)), stats(std::move(s)), runtime(std::move(r)) {}
};

namespace {

using ReplyFrame = std::expected<core::WireFrame, ClientError>;

ClientError disconnected() { return ClientError::of(ClientError::Kind::Disconnected); }

ClientError message_manager_protocol(std::string text) { return ClientError::with_text(ClientError::Kind::Protocol, std::move(text)); }

// The shared state is held by value, so an exchange outlives the handle it was started from.
asio::awaitable<ReplyFrame> exchange(std::shared_ptr<MessageManager::Shared> s, core::WireFrame request,
                                     std::optional<StreamSender> grant_to = std::nullopt) {
  // The same number goes into the frame and into the command: the actor files the waiter under the
  // command's number and looks it up by the one in the reply.
  const std::uint32_t seq = s->seq.fetch_add(1, std::memory_order_relaxed);
  request.header.seq = seq;
  Bytes bytes(core::kMaxFrameLen, 0);
  auto n = core::encode_frame(request, bytes);
  if (!n) co_return std::unexpected(message_manager_protocol(fmt::format("Encode failed: {}", core::debug_name(n.error()))));
  bytes.resize(*n);

  // Commands are built as named values: GCC 12 destroys a temporary inside a co_await expression too
  // early (the one-shot sender in it is then gone before the actor sees it).
  auto reply = rt::oneshot::channel<message::ReplyResult>();
  rt::oneshot::Receiver<message::ReplyResult> reply_rx = std::move(reply.second);
  MessageCommand cmd = message::RequestCommand{seq, std::move(reply.first), std::move(bytes), std::move(grant_to)};
  // Waits while the channel is full, and fails once the actor has stopped taking commands.
  if (!co_await s->commands.send(std::move(cmd))) {
    co_return std::unexpected(disconnected());
  }
  // The time limit runs only while the answer is awaited, not while the command waits for room.
  auto timeout = rt::on_sleep(std::chrono::milliseconds(s->config.request_timeout_ms));
  // The reply is listed first, so it wins when both are ready. After a timeout the actor is not
  // told; should the reply still come, its send finds no receiver and the actor ignores that.
  auto answer = co_await rt::select_biased(reply_rx.on_recv(), std::move(timeout));
  if (answer.index() == 1) co_return std::unexpected(ClientError::of(ClientError::Kind::OperationTimeout));
  auto& got = std::get<0>(answer);
  // No value means the one-shot sender was dropped unused, as when a request with the same key
  // replaces this waiter. An error the actor did send is passed on by the next check.
  if (!got) co_return std::unexpected(disconnected());
  if (!*got) co_return std::unexpected(std::move(got->error()));
  auto frame = core::decode_frame(**got);
  if (!frame) co_return std::unexpected(message_manager_protocol(fmt::format("Decode failed: {}", core::debug_name(frame.error()))));
  co_return std::move(*frame);
}

// Waits until the actor has handed the bytes to the transport and returns that result. No reply is
// awaited, and there is no retry or time limit here.
asio::awaitable<std::expected<void, ClientError>> send_bytes(std::shared_ptr<MessageManager::Shared> s, Bytes bytes) {
  auto reply = rt::oneshot::channel<message::SendResult>();
  rt::oneshot::Receiver<message::SendResult> reply_rx = std::move(reply.second);
  MessageCommand cmd = message::SendCommand{std::move(reply.first), std::move(bytes)};
  if (!co_await s->commands.send(std::move(cmd))) {
    co_return std::unexpected(disconnected());
  }
  auto r = co_await reply_rx.recv();
  if (!r) co_return std::unexpected(disconnected());
  co_return std::move(*r);
}

// Each command is built inside its coroutine from plain arguments: GCC 12 miscompiles a coroutine
// parameter of the command variant.
asio::awaitable<std::expected<void, ClientError>> send_shutdown(std::shared_ptr<MessageManager::Shared> s) {
  MessageCommand cmd = message::ShutdownCommand{};
  auto sent = co_await s->commands.send(std::move(cmd));
  if (!sent) co_return std::unexpected(disconnected());
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<void> send_unregister(std::shared_ptr<MessageManager::Shared> s, std::uint16_t stream_id) {
  MessageCommand cmd = message::UnregisterStreamCommand{stream_id};
  auto sent = co_await s->commands.send(std::move(cmd));
  (void)sent;  // nothing to unregister from a gone actor
}

// Returns once the command is queued, so stream data the actor handles before reaching it still
// finds no route. request_stream avoids that gap, as its route is added together with the reply.
asio::awaitable<std::expected<void, ClientError>> send_register(std::shared_ptr<MessageManager::Shared> s,
                                                                std::uint16_t stream_id, StreamSender sender) {
  MessageCommand cmd = message::RegisterStreamCommand{stream_id, std::move(sender)};
  auto sent = co_await s->commands.send(std::move(cmd));
  if (!sent) co_return std::unexpected(disconnected());
  co_return std::expected<void, ClientError>{};
}

}  // namespace

MessageManager MessageManager::create(std::unique_ptr<Transport> transport, MessageConfig config,
                                      rt::RuntimeHandle runtime) {
  if (config.command_channel_capacity == 0) {
    rt::log::error("zarn_client::message::actor", "command channel capacity must not be 0");
    std::abort();
  }
  // An empty handle means the caller's own runtime; with neither, the actor could not be spawned.
  if (!runtime) runtime = rt::Runtime::current();
  if (!runtime) {
    rt::log::error("zarn_client::message::actor", "MessageManager::create called outside any runtime");
    std::abort();
  }
  auto [tx, rx] = rt::mpsc::channel<MessageCommand>(config.command_channel_capacity);
  auto stats = std::make_shared<message::StatsCounters>();
  auto shared = std::make_shared<Shared>(config, std::move(tx), stats, runtime);
  shared->actor =
      rt::spawn(runtime, message::run_message_actor(std::move(transport), config, std::move(rx), std::move(stats)));
  return MessageManager(std::move(shared));
}

asio::awaitable<std::expected<core::WireFrame, ClientError>> MessageManager::request_response(
    core::WireFrame request) const {
  return exchange(shared_, std::move(request));
}

asio::awaitable<std::expected<core::WireFrame, ClientError>> MessageManager::request_stream(
    core::WireFrame request, const StreamSender& grant_to) const {
  // The sender is copied into the coroutine's parameter at the call, so the caller's reference
  // need not outlive the awaitable.
  return exchange(shared_, std::move(request), grant_to);
}

std::expected<core::WireFrame, ClientError> MessageManager::request_response_blocking(core::WireFrame request) const {
  // Two results are nested here: the outer one fails when the runtime cannot be blocked on, the
  // inner one is the exchange's own.
  auto r = rt::run_blocking(shared_->runtime, exchange(shared_, std::move(request)));
  if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  return std::move(*r);
}

asio::awaitable<std::expected<void, ClientError>> MessageManager::send_frame(
    std::span<const std::uint8_t> bytes) const {
  // The awaitable starts only when awaited, perhaps after the caller's buffer is gone, so the
  // bytes are copied now.
  Bytes copy(bytes.begin(), bytes.end());
  return send_bytes(shared_, std::move(copy));
}

asio::awaitable<std::expected<void, ClientError>> MessageManager::shutdown() const {
  return send_shutdown(shared_);
}

asio::awaitable<std::expected<void, ClientError>> MessageManager::register_stream(
    std::uint16_t stream_id, const StreamSender& sender) const {
  return send_register(shared_, stream_id, sender);
}

asio::awaitable<void> MessageManager::unregister_stream(std::uint16_t stream_id) const {
  return send_unregister(shared_, stream_id);
}

// Draws from the counter that exchange uses, so frames numbered by the caller do not share a
// number with requests until it wraps.
std::uint32_t MessageManager::next_seq() const { return shared_->seq.fetch_add(1, std::memory_order_relaxed); }

MessageStats MessageManager::message_stats() const {
  // The counters are read one by one while the actor may be adding to them, so the values need not
  // belong to the same instant.
  const auto& c = *shared_->stats;
  return {c.requests.load(std::memory_order_relaxed), c.retries.load(std::memory_order_relaxed),
          c.timeouts.load(std::memory_order_relaxed)};
}

std::uint64_t MessageManager::unrouted_stream_messages() const {
  return shared_->stats->unrouted.load(std::memory_order_relaxed);
}

const MessageConfig& MessageManager::config() const { return shared_->config; }
const rt::RuntimeHandle& MessageManager::runtime() const { return shared_->runtime; }
rt::JoinHandle<void> MessageManager::actor_task() const { return shared_->actor; }
bool MessageManager::is_closed() const { return shared_->commands.is_closed(); }

}  // namespace zarn::client
