// GCC 12 reports moves of std::expected alternatives as maybe-uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "message/actor.hpp"

#include <array>
#include <optional>
#include <string>
#include <map>

#include <fmt/format.h>

#include "zarn/client/message/reassembler.hpp"
#include "zarn/client/message/stream_grant.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/client/retry.hpp"
#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task_set.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::client::message {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;

constexpr const char* kActorTarget = "zarn_client::message::actor";
constexpr auto kSweepPeriod = 5s;
constexpr auto kGroupTimeout = 5s;
// Frames read ahead of the actor; past this the reader waits and the system buffers the rest.
constexpr std::size_t kInboundCapacity = 256;

// What the reader hands the actor: one received frame, or the receive failure that ended the reader.
using Inbound = std::expected<Bytes, TransportError>;
// One received frame as the actor reads it: its bytes (valid until the next frame is taken), or the failure that
// ends the link; none when the reader is gone without a word.
using InboundFrame = std::optional<ReadyFrames::Next>;

// The one receiver of the transport. It never stops to let a command through, so no frame is lost to
// a cancelled receive; it ends with the first failure, or when the actor is gone.
asio::awaitable<void> read_frames(std::shared_ptr<Transport> transport, rt::mpsc::Sender<Inbound> out) {
  std::array<std::uint8_t, core::kMaxFrameLen> buffer{};
  for (;;) {
    auto n = co_await transport->recv(buffer);
    // Values are named before they are sent: GCC 12 destroys a temporary inside a co_await expression
    // too early.
    if (!n) {
      Inbound failure(std::unexpect, n.error());
      (void)co_await out.send(std::move(failure));
      co_return;
    }
    if (*n == 0) continue;
    Inbound frame(std::in_place, buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    if (!co_await out.send(std::move(frame))) co_return;
  }
}

// The actor's received frames: taken from the link itself where it can be polled (no task, no copy between the
// socket and the actor), otherwise from the channel of a reader task.
class InboundFrames {
 public:
  explicit InboundFrames(ReadyFrames& direct) : direct_(&direct) {}
  explicit InboundFrames(rt::mpsc::Receiver<Inbound> channel) : channel_(std::move(channel)) {}

  struct Branch {
    using value_type = InboundFrame;
    InboundFrames* in;
    std::optional<InboundFrame> poll() { return in->poll(); }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) {
      if (in->direct_) {
        in->direct_->subscribe(w);
      } else {
        in->channel_->on_recv().subscribe(w);
      }
    }
    void unsubscribe(const rt::detail::Waiter* w) {
      if (in->direct_) {
        in->direct_->unsubscribe(w);
      } else {
        in->channel_->on_recv().unsubscribe(w);
      }
    }
  };
  Branch on_recv() { return Branch{this}; }

 private:
  std::optional<InboundFrame> poll() {
    if (direct_) {
      auto next = direct_->try_next();
      if (!next) return std::nullopt;
      return InboundFrame(std::move(*next));
    }
    auto item = channel_->on_recv().poll();
    if (!item) return std::nullopt;
    if (!*item) return InboundFrame();
    if (!**item) return InboundFrame(std::unexpected((**item).error()));
    held_ = std::move(***item);
    return InboundFrame(ReadyFrames::Next(std::span<const std::uint8_t>(held_)));
  }

  ReadyFrames* direct_ = nullptr;
  std::optional<rt::mpsc::Receiver<Inbound>> channel_;
  Bytes held_;  // the frame last taken from the channel
};

enum class Tick : std::uint8_t { Retry, Sweep };

// The actor's clock, in a task of its own: the actor waits for its next frame, command or tick on three channels
// and arms no timer of its own, since a timer armed and cancelled for every frame costs two system calls each
// time. A tick that finds the one before it still unread is dropped, as due work is taken whole at each tick.
// The retry clock runs only while the actor has requests to retry (`retrying`): an idle session, or one that
// only receives a stream, is not woken for nothing every retry period.
asio::awaitable<void> tick(rt::mpsc::Sender<Tick> out, std::optional<std::chrono::milliseconds> retry_period,
                           rt::watch::Receiver<bool> retrying) {
  rt::Interval sweep(kSweepPeriod);
  std::optional<rt::Interval> retry;
  if (retry_period) retry.emplace(*retry_period);
  for (;;) {
    Tick t = Tick::Sweep;
    // Armed again after a pause, the retry clock keeps its schedule: a tick missed meanwhile comes at once (and
    // finds nothing due yet).
    if (retry && retrying.borrow_and_update()) {
      auto ev = co_await rt::select_biased(retry->on_tick(), sweep.on_tick(), retrying.on_changed());
      if (ev.index() == 2) {
        if (!std::get<2>(ev)) co_return;  // the actor is gone
        continue;
      }
      if (ev.index() == 0) t = Tick::Retry;
    } else {
      auto ev = co_await rt::select_biased(sweep.on_tick(), retrying.on_changed());
      if (ev.index() == 1) {
        if (!std::get<1>(ev)) co_return;
        continue;
      }
    }
    auto sent = out.try_send(t);
    if (!sent && sent.error().kind == rt::mpsc::TrySendErrorKind::Closed) co_return;
  }
}

// "[1, 2, 3]"
template <class Range>
std::string bracketed(const Range& values, const char* item_format) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format(fmt::runtime(item_format), v);
  }
  return out + "]";
}

class MessageActor {
 public:
  MessageActor(std::unique_ptr<Transport> transport, MessageConfig config,
               rt::mpsc::Receiver<MessageCommand> commands, std::shared_ptr<StatsCounters> stats)
      : config_(config),
        stats_(std::move(stats)),
        tracker_(config.retry_policy(), config.max_retries),
        reassembler_(kGroupTimeout),
        commands_(std::move(commands)),
        transport_(std::move(transport)) {}

  asio::awaitable<void> run() {
    log::debug(kActorTarget, "MessageActor started");
    std::optional<InboundFrames> inbound;
    std::optional<rt::JoinHandle<void>> reader;
    if (ReadyFrames* direct = transport_->ready_frames()) {
      inbound.emplace(*direct);
    } else {
      auto channel = rt::mpsc::channel<Inbound>(kInboundCapacity);
      inbound.emplace(std::move(channel.second));
      reader = reader_.spawn(read_frames(transport_, std::move(channel.first)));
    }
    auto ticks = rt::mpsc::channel<Tick>(2);
    rt::mpsc::Receiver<Tick> ticks_rx = std::move(ticks.second);
    std::optional<std::chrono::milliseconds> retry_period;
    if (config_.retries_enabled) retry_period = std::chrono::milliseconds(config_.retry_tick_ms);
    auto [retrying_tx, retrying_rx] = rt::watch::channel<bool>(false);
    // Its going ends the ticker (an abort would end it by a throw through each of its frames).
    std::optional<rt::watch::Sender<bool>> retrying(std::move(retrying_tx));
    rt::JoinHandle<void> ticker = reader_.spawn(tick(std::move(ticks.first), retry_period, std::move(retrying_rx)));
    bool retrying_now = false;

    std::optional<ClientError> stop;
    while (!stop) {
      auto ev = co_await rt::select_random(commands_.on_recv(), inbound->on_recv(), ticks_rx.on_recv());
      switch (ev.index()) {
        case 0: stop = co_await on_command(std::get<0>(ev)); break;
        case 1: stop = on_inbound(std::move(std::get<1>(ev))); break;
        default:
          if (!std::get<2>(ev)) {
            stop = ClientError::of(ClientError::Kind::Disconnected);  // the ticks are gone: the runtime is going
          } else if (*std::get<2>(ev) == Tick::Retry) {
            co_await on_retry_tick();
          } else {
            reassembler_.expire_fragment_groups();
          }
          break;
      }
      // Every step that registers or settles a request ends here: the retry clock follows the tracker.
      if (const bool pending = tracker_.size() > 0; retry_period && pending != retrying_now) {
        retrying_now = pending;
        retrying->send(pending);
      }
    }
    finish(*stop);
    if (reader) reader->abort();
    retrying.reset();
    if (reader) (void)co_await reader->join();
    (void)co_await ticker.join();
    log::debug(kActorTarget, "MessageActor stopped");
    dispatchers_.clear();
    transport_.reset();
  }

 private:
  // Each handler gives the error the actor stops with, or nothing to go on.
  // Arguments by reference into the caller's frame, which stays put while this runs.
  asio::awaitable<std::optional<ClientError>> on_command(std::optional<MessageCommand>& cmd) {
    if (!cmd) {
      if (!pending_.empty()) {
        log::warn(kActorTarget,
                  "MessageActor channel closed with {} pending requests (possible timeout or connection failure)",
                  pending_.size());
      } else {
        log::debug(kActorTarget, "MessageActor channel closed");
      }
      co_return ClientError::of(ClientError::Kind::Disconnected);
    }
    if (auto* r = std::get_if<RequestCommand>(&*cmd)) {
      co_await on_request(*r);
    } else if (auto* s = std::get_if<SendCommand>(&*cmd)) {
      auto sent = co_await transport_->send(s->frame);
      (void)std::move(s->reply).send(sent ? SendResult{} : SendResult(std::unexpect, ClientError(sent.error())));
    } else if (auto* reg = std::get_if<RegisterStreamCommand>(&*cmd)) {
      dispatchers_.register_stream(reg->stream_id, std::move(reg->sender));
    } else if (auto* unreg = std::get_if<UnregisterStreamCommand>(&*cmd)) {
      dispatchers_.unregister_stream(unreg->stream_id);
    } else {
      log::debug(kActorTarget, "MessageActor shutting down (requested)");
      co_return ClientError::of(ClientError::Kind::Disconnected);
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> on_request(RequestCommand& r) {
    std::optional<core::WireFrameHeader> header;
    if (r.frame.size() >= core::kFrameHeaderLen) {
      if (auto h = core::parse_frame_header(r.frame)) header = *h;
    }
    stats_->requests.fetch_add(1, std::memory_order_relaxed);
    // A reused sequence number replaces the older waiter, which then sees Disconnected.
    const RetryKey key{header ? header->session_id : 0, r.seq};
    pending_.erase(key);
    pending_.emplace(key, Waiter{std::move(r.reply), std::move(r.grant_to)});
    if (config_.retries_enabled && header && msg::is_retransmitted(header->msg_type)) {
      Bytes payload;
      if (r.frame.size() >= core::kFrameHeaderLen + header->payload_len) {
        const auto begin = r.frame.begin() + core::kFrameHeaderLen;
        payload.assign(begin, begin + header->payload_len);
      }
      tracker_.register_request(*header, std::move(payload));
    }
    auto sent = co_await transport_->send(r.frame);
    if (!sent) {
      log::error(kActorTarget, "Failed to send frame: {}", sent.error().to_string());
      answer(key, ClientError(sent.error()));
      if (header) tracker_.remove(header->session_id, r.seq);
    }
  }

  std::optional<ClientError> on_inbound(const InboundFrame& in) {
    if (!in) return ClientError::of(ClientError::Kind::Disconnected);  // the reader is gone without a word
    if (!*in) {
      log::error(kActorTarget, "Transport recv error: {}", in->error().to_string());
      return ClientError(in->error());
    }
    if (!(*in)->empty()) on_frame(**in);
    return std::nullopt;
  }

  void on_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() < core::kFrameHeaderLen) {
      log::warn(kActorTarget, "Received frame too short: {} bytes", frame.size());
      return;
    }
    auto header = core::parse_frame_header(frame);
    if (!header) {
      if (log::enabled(kActorTarget, log::Level::Warn)) {
        const std::span<const std::uint8_t> head(frame.data(), std::min<std::size_t>(frame.size(), 16));
        log::warn(kActorTarget, "Failed to decode header: {}, data[..16]={}", core::to_string(header.error()),
                  bracketed(head, "{:02X}"));
      }
      return;
    }
    const std::uint8_t type = header->msg_type;
    if (msg::is_reply(type)) {
      if (type == msg::HEARTBEAT_RESP) log::debug(kActorTarget, "Received HEARTBEAT_RESP: seq={}", header->seq);
      // DISCOVER and HELLO go out before there is a session: their replies are looked up under session 0.
      const RetryKey key{msg::matched_without_session(type) ? 0 : header->session_id, header->seq};
      if (config_.retries_enabled) tracker_.remove(key.first, key.second);
      auto it = pending_.find(key);
      if (it == pending_.end()) {
        if (log::enabled(kActorTarget, log::Level::Warn)) {
          std::vector<std::uint32_t> seqs;
          for (const auto& p : pending_) seqs.push_back(p.first.second);
          log::warn(kActorTarget, "No pending request for seq={}, msg_type=0x{:02X}, pending_seqs={}", header->seq, type,
                    bracketed(seqs, "{}"));
        }
        return;
      }
      Waiter waiter = std::move(it->second);
      pending_.erase(it);
      if (waiter.grant_to) route_granted(*header, frame, std::move(*waiter.grant_to));
      (void)std::move(waiter.reply).send(Bytes(frame.begin(), frame.end()));  // a waiter that gave up is no fault
      return;
    }
    if (msg::is_stream_traffic(type)) {
      if (auto m = reassembler_.reassemble_fragment(frame)) {
        if (!dispatchers_.deliver(m->stream_id, std::move(m->data))) {
          stats_->unrouted.fetch_add(1, std::memory_order_relaxed);
        }
      }
      return;
    }
    log::warn(kActorTarget, "Unexpected msg_type: 0x{:02X}", type);
  }

  asio::awaitable<void> on_retry_tick() {
    for (RetryAction& a : tracker_.poll_due()) {
      const std::uint32_t session_id = a.key.first;
      const std::uint32_t seq = a.key.second;
      if (a.kind == RetryAction::Kind::Expired) {
        stats_->timeouts.fetch_add(1, std::memory_order_relaxed);
        log::error(kActorTarget,
                   "Request timeout after {}: session_id={}, seq={} - Please check: 1) Device is reachable (same "
                   "subnet) 2) Device IP configuration is correct 3) Firewall settings",
                   duration_debug(a.elapsed), session_id, seq);
        answer(a.key, ClientError::of(ClientError::Kind::OperationTimeout));
        continue;
      }
      stats_->retries.fetch_add(1, std::memory_order_relaxed);
      log::debug(kActorTarget, "Retrying request: session_id={}, seq={}, retry_count={}", session_id, seq,
                 a.header.flags & RetryTracker::kRetransmitFlag);
      core::WireFrame frame;
      frame.header = a.header;
      if (!core::frame_set_payload(frame, *a.payload)) {
        log::error(kActorTarget, "Failed to set payload for retry frame");
        continue;
      }
      Bytes out(core::kMaxFrameLen, 0);
      auto n = core::encode_frame(frame, out);
      if (!n) {
        log::error(kActorTarget, "Failed to encode retry frame: {}", core::to_string(n.error()));
        continue;
      }
      out.resize(*n);
      auto sent = co_await transport_->send(out);
      if (!sent) {
        log::error(kActorTarget, "Failed to send retry frame: {}", sent.error().to_string());
        answer(a.key, ClientError(sent.error()));
        tracker_.remove(session_id, seq);
      }
    }
  }

  // The device may send the new stream's first data right behind its grant, and the reader has it queued
  // already: the channel is routed here, in the same step as the reply, or that data finds no route.
  void route_granted(const core::WireFrameHeader& header, std::span<const std::uint8_t> frame, StreamSender sender) {
    if (frame.size() < core::kFrameHeaderLen + header.payload_len) return;
    auto grant = read_stream_grant(frame.subspan(core::kFrameHeaderLen, header.payload_len));
    if (!grant || grant->status != 0) return;  // the requester reads the same reply and reports it
    dispatchers_.register_stream(grant->stream_id, std::move(sender));
  }

  // Takes the waiter of (session id, seq) out of the table and gives it the error.
  void answer(const RetryKey& key, ClientError e) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto reply = std::move(it->second.reply);
    pending_.erase(it);
    (void)std::move(reply).send(std::unexpected(std::move(e)));
  }

  // Every waiter, queued ones included, learns why the actor stopped.
  void finish(const ClientError& why) {
    commands_.close();
    tracker_.clear();
    const bool disconnected = why.kind == ClientError::Kind::Disconnected;
    for (auto& [key, waiter] : pending_) {
      const std::uint32_t seq = key.second;
      if (disconnected) {
        log::debug(kActorTarget, "Notifying pending request seq={} of shutdown", seq);
      } else {
        log::debug(kActorTarget, "Notifying pending request seq={} of error", seq);
      }
      (void)std::move(waiter.reply).send(std::unexpected(why));
    }
    pending_.clear();
    const auto gone = ClientError::of(ClientError::Kind::Disconnected);
    while (auto cmd = commands_.try_recv()) {
      if (auto* r = std::get_if<RequestCommand>(&*cmd)) (void)std::move(r->reply).send(std::unexpected(gone));
      if (auto* s = std::get_if<SendCommand>(&*cmd)) (void)std::move(s->reply).send(std::unexpected(gone));
    }
  }

  MessageConfig config_;
  std::shared_ptr<StatsCounters> stats_;
  RetryTracker tracker_;
  Reassembler reassembler_;
  DispatcherTable dispatchers_;
  rt::mpsc::Receiver<MessageCommand> commands_;
  std::shared_ptr<Transport> transport_;
  struct Waiter {
    rt::oneshot::Sender<ReplyResult> reply;
    std::optional<StreamSender> grant_to;
  };
  // Waiters by (session id, seq): a reply must name the session its request was sent in.
  std::map<RetryKey, Waiter> pending_;
  rt::TaskSet reader_;  // aborts the reader and the ticks should the actor itself be aborted
};

}  // namespace

asio::awaitable<void> run_message_actor(std::unique_ptr<Transport> transport, MessageConfig config,
                                        rt::mpsc::Receiver<MessageCommand> commands,
                                        std::shared_ptr<StatsCounters> stats) {
  MessageActor actor(std::move(transport), config, std::move(commands), std::move(stats));
  co_await actor.run();
}

}  // namespace zarn::client::message
