/*
 * Turns log calls into encoded packets and delivers them in batches to a sink from a background
 * thread. A call encodes its message on the caller's thread, queues it in Shared under one mutex,
 * and sends a Command over a channel when the batcher has to look. The batcher is a single
 * coroutine that drains the queue on a limit, a deadline or a flush, and calls the sink with the
 * mutex released. A sink failure is stored and returned by later pushes and flushes. Destroying
 * the stream discards what is still queued, so flush first if it must arrive.
 */
#include "zarn/velna/stream.hpp"

#include <deque>
#include <limits>
#include <mutex>

#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/velna/format.hpp"
#include "zarn/velna/ids.hpp"

namespace zarn::velna {

namespace {

// What the log calls and the batcher share.
struct Shared {
  struct Item {
    PacketPtr packet;
    std::uint64_t seq;
    std::uint64_t rows;
    bool droppable;  // timed data only
    rt::TimePoint queued;
  };

  std::shared_ptr<Sink> sink;
  BatcherConfig config;
  std::shared_ptr<rt::Clock> clock;

  // Guards the queue, its counters and the flags below. The sink, config and clock are set before
  // the batcher starts and are read without it.
  std::mutex m;
  std::deque<Item> pending;
  std::uint64_t pending_bytes = 0;
  std::uint64_t pending_rows = 0;
  std::uint64_t delivering_bytes = 0;  // handed to the sink, not yet accepted
  std::uint64_t next_seq = 1;
  std::uint64_t dropped = 0;
  // Keeps at most one wake-up outstanding however many messages arrive. The batcher clears it
  // under the lock, in the same step in which it inspects the queue, so a push after that
  // inspection can send a new one.
  bool wake_sent = false;
  // Set by a failed delivery and never cleared; from then on push and request_flush return it.
  std::optional<Error> failed;

  bool limit_reached_locked() const { return pending_bytes >= config.flush_bytes || pending_rows >= config.flush_rows; }

  // Hands everything pending to the sink; the sink's failure fails the stream for good.
  Result<void> deliver() {
    std::vector<PacketPtr> batch;
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(m);
      if (failed) {
        // Nothing more reaches a failed sink; left pending it would keep the batcher waking.
        pending.clear();
        pending_bytes = pending_rows = 0;
        return std::unexpected(*failed);
      }
      for (auto& item : pending) batch.push_back(std::move(item.packet));
      pending.clear();
      bytes = pending_bytes;
      // The bytes move from pending to delivering, not out of the total, so a slow sink still
      // counts against max_bytes_in_flight.
      delivering_bytes += bytes;
      pending_bytes = pending_rows = 0;
    }
    // A flush with nothing queued succeeds without calling the sink.
    if (batch.empty()) return {};
    // The mutex is free during this call, so log calls go on queuing while the sink works. Batches
    // stay in order because only the batcher coroutine delivers.
    auto r = sink->accept(batch);
    std::lock_guard lock(m);
    delivering_bytes -= bytes;
    if (!r) {
      failed = Error{ErrorCode::SinkFailed, r.error().message()};
      return std::unexpected(*failed);
    }
    return {};
  }
};

// A wake-up (a limit was reached, or the first message is pending), or a flush that wants to
// know when everything before it has been accepted.
struct Command {
  std::optional<rt::oneshot::Sender<Result<void>>> reply;
};

// False once the stream is gone (what was pending was discarded with it).
bool handle(Shared& s, std::optional<Command>&& cmd) {
  // An empty command means the channel is closed, which ends the batcher.
  if (!cmd) return false;
  // A command without a reply does nothing here: its arrival is enough to make run_batcher loop
  // and look at the limits and the deadline again.
  if (cmd->reply) {
    auto r = s.deliver();
    (void)std::move(*cmd->reply).send(std::move(r));
  }
  return true;
}

// Each round reads the queue state under the lock, then acts without it. It holds Shared but not
// Core, so a running batcher does not keep the stream alive.
asio::awaitable<void> run_batcher(std::shared_ptr<Shared> s, rt::mpsc::Receiver<Command> rx) {
  for (;;) {
    std::optional<rt::TimePoint> due;
    bool limit = false;
    {
      std::lock_guard lock(s->m);
      s->wake_sent = false;
      limit = s->limit_reached_locked();
      if (!s->pending.empty() && s->config.flush_interval) {
        const auto interval = std::chrono::duration_cast<rt::Duration>(*s->config.flush_interval);
        // The deadline follows the oldest queued message: with an interval of 8 ms, one queued at
        // 100 ms is due at 108 ms even if another arrives at 107 ms.
        due = s->pending.front().queued + interval;
      }
    }
    if (limit) {
      (void)s->deliver();
      // Starts over without waiting, since new messages may have reached a limit again while the
      // sink was busy.
      continue;
    }
    if (due) {
      auto r = co_await rt::select_biased(rx.on_recv(), rt::on_deadline(*due));
      // Index 1 is the deadline; index 0 holds the received command, or nothing once the channel
      // is closed.
      if (r.index() == 1) {
        (void)s->deliver();
        continue;
      }
      if (!handle(*s, std::move(std::get<0>(r)))) co_return;
    } else {
      // With an empty queue or no flush interval there is nothing to time, so only a command or
      // the closing channel can wake the batcher.
      if (!handle(*s, co_await rx.recv())) co_return;
    }
  }
}

Error gone() { return Error{ErrorCode::SinkFailed, "the stream's batcher has stopped"}; }

}  // namespace

struct RecordingStream::Core {
  std::string application_id;
  std::string recording_id;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<rt::Runtime> runtime;
  std::optional<rt::mpsc::Sender<Command>> tx;

  std::mutex times_m;
  std::vector<TimePoint> times;  // in the order first set

  // The queue is emptied before the channel closes, so a batcher that still has a command to
  // handle finds nothing to deliver. A batch already handed to the sink is not recalled.
  ~Core() {
    {
      std::lock_guard lock(shared->m);
      shared->pending.clear();
      shared->pending_bytes = shared->pending_rows = 0;
    }
    tx.reset();  // the batcher sees the channel close and ends
    // A sink stuck in accept must not hold the caller: past the bound its thread is left to end alone.
    if (runtime) runtime->shutdown(std::chrono::milliseconds(200));
  }

  Result<void> set_time(std::string_view timeline, TimelineKind kind, std::int64_t ns) {
    if (timeline.empty()) return fail(ErrorCode::EmptyTimelineName);
    std::lock_guard lock(times_m);
    for (auto& t : times) {
      // A known timeline is updated in place and keeps its position: setting a, b and then a again
      // leaves the order a, b.
      if (t.timeline == timeline) {
        t.kind = kind;
        t.value = ns;
        return {};
      }
    }
    times.push_back({std::string(timeline), kind, ns});
    return {};
  }

  std::vector<TimePoint> current_times() {
    std::lock_guard lock(times_m);
    return times;
  }

  // Encodes on the calling thread, so an encoding error goes back to the caller and nothing is
  // queued. The send time is set first because it is part of the message being encoded. The
  // component names are copied beside the bytes so that a sink such as ServerHistory can compare
  // them without decoding.
  Result<PacketPtr> pack(Message& m) {
    m.sent_us = rt::utc_now_us();
    auto p = std::make_shared<Packet>();
    p->kind = m.kind;
    p->entity_path = m.entity_path;
    for (const auto& c : m.components) p->components.push_back(c.name);
    // A chunk is static when it has no time column, and a data message when it is marked so. Every
    // other kind, such as Layout or Recording, counts as static and is therefore never dropped
    // under pressure.
    p->is_static = m.kind == MessageKind::Chunk ? !m.time_column.has_value() : (m.is_static || m.kind != MessageKind::Data);
    if (auto r = encode_into(m, p->bytes); !r) return std::unexpected(r.error());
    return p;
  }

  // Queues packets back to back; past the in-flight limit the oldest timed data goes first.
  Result<void> push(std::span<const PacketPtr> packets, std::uint64_t rows) {
    bool wake = false;
    {
      // One lock covers all the packets, so messages from other threads cannot land in the middle
      // of a layout transmission.
      std::lock_guard lock(shared->m);
      if (shared->failed) return std::unexpected(*shared->failed);
      if (!tx || tx->is_closed()) return std::unexpected(gone());
      const bool was_empty = shared->pending.empty();
      const auto now = shared->clock->now();
      for (const auto& p : packets) {
        const bool droppable = !p->is_static && (p->kind == MessageKind::Data || p->kind == MessageKind::Chunk);
        shared->pending.push_back({p, shared->next_seq++, rows, droppable, now});
        shared->pending_bytes += p->bytes.size();
        // Rows are added per packet: two layout messages and their activation, pushed with rows 1,
        // add 3.
        shared->pending_rows += rows;
      }
      auto& q = shared->pending;
      // With a limit of 100, 60 being delivered and 50 queued, the total is 110; dropping an
      // oldest timed packet of 30 brings it to 80. Packets that are not droppable are stepped
      // over, so the total can stay above the limit. The packet just queued may itself be dropped,
      // and the call still succeeds.
      for (auto it = q.begin(); shared->pending_bytes + shared->delivering_bytes > shared->config.max_bytes_in_flight && it != q.end();) {
        if (!it->droppable) {
          ++it;
          continue;
        }
        shared->pending_bytes -= it->packet->bytes.size();
        shared->pending_rows -= it->rows;
        ++shared->dropped;
        it = q.erase(it);
      }
      // A queue that was empty gave the batcher no deadline, so its first message has to wake it.
      // After that only a reached limit does, as the deadline is already running. The queue can be
      // empty here if everything in it was just dropped.
      if (!shared->wake_sent && !q.empty() && (was_empty || shared->limit_reached_locked())) {
        shared->wake_sent = wake = true;
      }
    }
    if (wake) (void)tx->try_send(Command{});
    return {};
  }

  Result<void> submit(Message m, std::uint64_t rows) {
    auto p = pack(m);
    if (!p) return std::unexpected(p.error());
    return push(std::span<const PacketPtr>(&*p, 1), rows);
  }

  // The delivery that answers the command takes the whole queue, so it covers everything pushed
  // before this call and possibly messages pushed just after it.
  std::expected<rt::oneshot::Receiver<Result<void>>, Error> request_flush() {
    {
      std::lock_guard lock(shared->m);
      if (shared->failed) return std::unexpected(*shared->failed);
    }
    auto [reply, rx] = rt::oneshot::channel<Result<void>>();
    if (!tx || !tx->try_send(Command{std::move(reply)})) return std::unexpected(gone());
    return std::move(rx);
  }
};

RecordingStreamBuilder::RecordingStreamBuilder(std::string application_id) : application_id_(std::move(application_id)) {}

RecordingStreamBuilder& RecordingStreamBuilder::recording_id(std::string id) {
  recording_id_ = std::move(id);
  return *this;
}

RecordingStreamBuilder& RecordingStreamBuilder::batcher(BatcherConfig config) {
  batcher_ = config;
  return *this;
}

RecordingStreamBuilder& RecordingStreamBuilder::clock(std::shared_ptr<rt::Clock> clock) {
  clock_ = std::move(clock);
  return *this;
}

// Leaves the builder unchanged, so it can open several streams. Each gets its own batcher thread
// and, when no recording id was set, its own random id.
Result<RecordingStream> RecordingStreamBuilder::open(std::shared_ptr<Sink> sink) const {
  if (!sink) return fail(ErrorCode::InvalidMessage, "a stream needs a sink");
  auto shared = std::make_shared<Shared>();
  shared->sink = std::move(sink);
  shared->config = batcher_;
  shared->clock = clock_ ? clock_ : rt::SystemClock::instance();

  rt::RuntimeOptions options;
  options.workers = 1;
  options.thread_name = "velna-batcher";
  options.clock = shared->clock;
  auto runtime = rt::Runtime::multi_thread(std::move(options));
  if (!runtime) return fail(ErrorCode::RuntimeUnavailable, std::string(rt::to_string(runtime.error())));

  auto core = std::make_shared<RecordingStream::Core>();
  core->application_id = application_id_;
  core->recording_id = recording_id_ ? *recording_id_ : random_uuid();
  core->shared = shared;
  core->runtime = *runtime;
  auto [tx, rx] = rt::mpsc::unbounded_channel<Command>();
  core->tx.emplace(std::move(tx));
  rt::spawn(core->runtime, run_batcher(shared, std::move(rx)));

  // Queued before the caller gets the stream, so the recording message precedes anything logged.
  // Its 0 rows do not count towards flush_rows.
  Message hello;
  hello.kind = MessageKind::Recording;
  hello.application_id = core->application_id;
  hello.recording_id = core->recording_id;
  if (auto r = core->submit(std::move(hello), 0); !r) return std::unexpected(r.error());
  return RecordingStream(std::move(core));
}

const std::string& RecordingStream::application_id() const { return core_->application_id; }
const std::string& RecordingStream::recording_id() const { return core_->recording_id; }

Result<void> RecordingStream::set_time_duration(std::string_view timeline, std::uint64_t seconds, std::uint32_t nanos) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  // Saturates instead of overflowing. The largest value is 9223372036854775807 ns, so with nanos 0
  // the quotient is 9223372036: that many seconds still fit, and one more gives the maximum.
  // Taking nanos off before dividing keeps the later sum in range too.
  const std::uint64_t ns = seconds > (kMax - nanos) / kNsPerSecond ? kMax : seconds * kNsPerSecond + nanos;
  return core_->set_time(timeline, TimelineKind::Duration, static_cast<std::int64_t>(ns));
}

Result<void> RecordingStream::set_time_duration_ns(std::string_view timeline, std::int64_t ns) {
  return core_->set_time(timeline, TimelineKind::Duration, ns);
}

Result<void> RecordingStream::set_time_timestamp_ns(std::string_view timeline, std::int64_t ns) {
  return core_->set_time(timeline, TimelineKind::Timestamp, ns);
}

Result<void> RecordingStream::log_components(std::string_view entity_path, bool is_static, std::vector<Component> components) {
  Message m;
  m.kind = MessageKind::Data;
  m.entity_path = std::string(entity_path);
  m.is_static = is_static;
  // The timelines are copied now, so a later set_time does not change a message already logged.
  if (!is_static) m.times = core_->current_times();
  m.components = std::move(components);
  return core_->submit(std::move(m), 1);
}

Result<void> RecordingStream::send_chunk(Chunk chunk) {
  // Read before the chunk is moved into the message on the next line.
  const std::uint64_t rows = chunk.rows;
  return core_->submit(chunk_message(std::move(chunk)), rows);
}

Result<void> RecordingStream::send_layout(std::vector<Message> layout, const std::string& layout_id) {
  // Everything is packed before anything is queued, so a message of the wrong kind or one that
  // fails to encode leaves no partial layout behind.
  std::vector<PacketPtr> packets;
  for (auto& m : layout) {
    if (m.kind != MessageKind::Layout) return fail(ErrorCode::InvalidMessage, "a layout transmission holds a " + std::string(to_string(m.kind)) + " message");
    m.layout_id = layout_id;
    auto p = core_->pack(m);
    if (!p) return std::unexpected(p.error());
    packets.push_back(std::move(*p));
  }
  Message activate;
  activate.kind = MessageKind::Activate;
  activate.layout_id = layout_id;
  activate.make_active = activate.make_default = true;
  auto p = core_->pack(activate);
  if (!p) return std::unexpected(p.error());
  packets.push_back(std::move(*p));
  // The activation goes last in the same push: a receiver such as ServerHistory swaps in the new
  // layout when it sees it.
  return core_->push(packets, 1);
}

Result<void> RecordingStream::flush() {
  auto rx = core_->request_flush();
  if (!rx) return std::unexpected(rx.error());
  // Waits without a time limit. An error at this level means the batcher ended without answering;
  // the sink's own result is the value inside.
  auto r = rx->blocking_recv();
  if (!r) return std::unexpected(gone());
  return *r;
}

FlushStatus RecordingStream::flush_for(std::chrono::milliseconds timeout) {
  auto rx = core_->request_flush();
  if (!rx) return {FlushOutcome::Failed, rx.error()};
  auto r = rx->blocking_recv_for(timeout);
  if (!r) {
    // A timeout only ends the wait: the command stays with the batcher, and the messages can still
    // be delivered later.
    if (r.error() == rt::oneshot::RecvTimeoutError::Timeout) return {FlushOutcome::TimedOut, std::nullopt};
    return {FlushOutcome::Failed, gone()};
  }
  if (!*r) return {FlushOutcome::Failed, r->error()};
  return {FlushOutcome::Completed, std::nullopt};
}

std::uint64_t RecordingStream::dropped_messages() const {
  std::lock_guard lock(core_->shared->m);
  return core_->shared->dropped;
}

}  // namespace zarn::velna
