/*
 * Queries are stamped with their arrival time and queued by on_bridge_query, and one worker
 * coroutine takes them off the queues and answers them. Capability requests are answered at once
 * from prepared pages, while a resource read runs as a blocking device call in its own task, so a
 * slow device does not hold up the loop. The end of each read comes back over the done channel,
 * which is what frees its slot under kMaxBridgeGets. At shutdown the worker closes the queues,
 * refuses what is left in them and waits for the running reads.
 */
#include "zarn/client/zenoh/bridge/query.hpp"
// GCC 12 mistakes the coroutine frames' own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/task_set.hpp"

namespace zarn::client::zenoh {
namespace {

namespace log = rt::log;

Bytes query_text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed reply (the asking process is gone) changes nothing.
void refuse(const Query& q, std::string_view text) { (void)q.reply_err(query_text_bytes(text)); }

// How a GET task ended: nothing, or why it failed.
using GetEnd = std::optional<std::string>;

asio::awaitable<void> bridge_get_task(Query query, ResourceEntry entry, std::shared_ptr<const BridgeQueryContext> ctx,
                                      rt::watch::Receiver<bool> shutdown) {
  auto job = rt::spawn_blocking(ctx->runtime, [device = ctx->device, path = entry.path] { return get_raw(*device, path); });
  auto got = co_await job.join();
  // The flag is read after the device call, so a read that ends once shutdown has begun is
  // answered as disconnected even if it succeeded.
  if (shutdown.borrow()) {
    refuse(query, kReplyDisconnected);
  } else if (!got || !*got) {
    refuse(query, kReplyRequestFailed);  // the device's own text stays here
  } else {
    (void)query.reply(query.key_expr(), std::move(**got));
  }
}

// Runs one GET task and reports its end to the worker.
asio::awaitable<void> tracked_get(rt::JoinHandle<void> task, rt::mpsc::Sender<GetEnd> done) {
  // A device error does not count as a failure here, because bridge_get_task has already replied
  // and ended normally. A message goes out in either case: without it the slot would stay taken
  // and the final wait in bridge_query_worker would not end.
  auto r = co_await task.join();
  (void)done.try_send(r ? GetEnd{} : GetEnd{r.error().to_string()});
}

struct Worker {
  std::shared_ptr<const BridgeQueryContext> ctx;
  rt::watch::Receiver<bool> shutdown;
  rt::TaskSet tasks;
  rt::mpsc::Sender<GetEnd> done_tx;
  rt::mpsc::Receiver<GetEnd> done_rx;
  std::size_t in_flight = 0;

  void start_get(Query query, const ResourceEntry& entry) {
    // Two tasks are spawned per read, the read and its watcher, but in_flight counts the read
    // once.
    auto task = tasks.spawn(ctx->runtime, bridge_get_task(std::move(query), entry, ctx, shutdown));
    tasks.spawn(ctx->runtime, tracked_get(std::move(task), done_tx));
    ++in_flight;
  }

  void handle(QueuedQuery item) {
    const Query& q = item.query;
    const std::string& key = q.key_expr();
    if (key.find('*') != std::string::npos) return refuse(q, kReplyNotExact);
    if (!key.starts_with(ctx->key_prefix)) return;  // not ours: dropped without a reply
    // With the prefix "p/" the key "p/temp/raw" leaves "temp/raw", the form of the keys in
    // bridge_resource_table. A slash left at the front would match no entry.
    const std::string_view rest = std::string_view(key).substr(ctx->key_prefix.size());
    if (rest == "@capability") {
      if (const PageBytes* reply = select_capability_reply(*ctx->pages, q.parameters())) {
        (void)q.reply(key, *reply);
      } else {
        refuse(q, kReplyUnsupportedCapability);
      }
      return;
    }
    auto it = ctx->resources.find(rest);
    if (it == ctx->resources.end()) return refuse(q, kReplyNotFound);
    if (q.payload()) return refuse(q, kReplyDirectOnly);
    if (!it->second.can_get()) return refuse(q, kReplyNotReadable);
    // Time spent in the queue counts, so a backlog is refused instead of being read late. This is
    // the last use of q before the query is moved away.
    if (std::chrono::steady_clock::now() - item.arrival > kMaxQueryAge) return refuse(q, kReplyBusy);
    start_get(std::move(item.query), it->second);
  }

  void finished(const GetEnd& end, bool draining) {
    --in_flight;
    if (!end) return;
    if (draining) {
      log::warn(kBridgeQueryTarget, "Bridge GET shutdown: {}", *end);
    } else {
      log::warn(kBridgeQueryTarget, "Bridge GET task failed: {}", *end);
    }
  }
};

}  // namespace

BridgeQueues BridgeQueues::create(std::size_t capacity) {
  auto [rtx, rrx] = rt::mpsc::channel<QueuedQuery>(capacity);
  auto [ctx, crx] = rt::mpsc::channel<QueuedQuery>(capacity);
  auto [jtx, jrx] = rt::mpsc::channel<Query>(capacity);
  // Values go to members by position, and the first two channels have the same type, so swapping
  // them would still compile.
  return {std::move(rtx), std::move(rrx), std::move(ctx), std::move(crx), std::move(jtx), std::move(jrx)};
}

BridgeResourceTable bridge_resource_table(const std::vector<ResourceEntry>& resources) {
  BridgeResourceTable table;
  for (const ResourceEntry& e : resources) {
    const auto first = e.path.find_first_not_of('/');
    // Leading slashes are dropped: "/a/b" and "a/b" share one key, and the later entry wins.
    table.insert_or_assign(first == std::string::npos ? std::string() : e.path.substr(first), e);
  }
  return table;
}

void on_bridge_query(const rt::mpsc::Sender<QueuedQuery>& own, const rt::mpsc::Sender<Query>& rejected, Query query) {
  auto queued = own.try_send(QueuedQuery{std::move(query), std::chrono::steady_clock::now()});
  if (queued) return;
  // The failed send hands the query back, so the worker can still refuse it as busy. If this queue
  // takes nothing either, the query is dropped without a reply.
  if (rejected.try_send(std::move(queued.error().value.query))) return;
  log::debug(kBridgeQueryTarget, "Bridge query overload: rejection queue full or closed");
}

asio::awaitable<void> bridge_query_worker(BridgeQueues queues, std::vector<Queryable> queryables,
                                          std::shared_ptr<const BridgeQueryContext> context,
                                          rt::watch::Receiver<bool> shutdown) {
  auto [done_tx, done_rx] = rt::mpsc::unbounded_channel<GetEnd>();
  Worker w{std::move(context), shutdown, {}, std::move(done_tx), std::move(done_rx)};

  // Every wake-up polls the branches from a random first one, so no kind of query starves another.
  const auto on_result = [&](auto& r) {
    switch (r.index()) {
      case 0: break;  // the flag changed: the loop reads it
      case 1:
        if (auto& end = std::get<1>(r)) w.finished(*end, false);
        break;
      case 2:
        if (auto& q = std::get<2>(r)) refuse(*q, kReplyBusy);
        break;
      case 3:
        if (auto& q = std::get<3>(r)) w.handle(std::move(*q));
        break;
      default:
        // The handler serves both selects below; the four-way result has no fifth alternative, so
        // std::get<4> must not be compiled for it.
        if constexpr (std::variant_size_v<std::decay_t<decltype(r)>> == 5) {
          if (auto& q = std::get<4>(r)) w.handle(std::move(*q));
        }
    }
  };
  bool flag_gone = false;
  while (!shutdown.borrow() && !flag_gone) {
    // At the limit the resource queue is left unpolled and its queries wait there, while the other
    // branches go on.
    if (w.in_flight < kMaxBridgeGets) {
      auto r = co_await rt::select_random(shutdown.on_changed(), w.done_rx.on_recv(), queues.rejected_rx.on_recv(),
                                          queues.capability_rx.on_recv(), queues.resource_rx.on_recv());
      flag_gone = r.index() == 0 && !std::get<0>(r);
      on_result(r);
    } else {
      auto r = co_await rt::select_random(shutdown.on_changed(), w.done_rx.on_recv(), queues.rejected_rx.on_recv(),
                                          queues.capability_rx.on_recv());
      flag_gone = r.index() == 0 && !std::get<0>(r);
      on_result(r);
    }
  }

  // Closing comes before draining, so no new query can slip in behind the loops that empty the
  // queues.
  queues.resource_rx.close();
  queues.capability_rx.close();
  queues.rejected_rx.close();
  while (auto q = queues.resource_rx.try_recv()) refuse(q->query, kReplyDisconnected);
  while (auto q = queues.capability_rx.try_recv()) refuse(q->query, kReplyDisconnected);
  while (auto q = queues.rejected_rx.try_recv()) refuse(*q, kReplyDisconnected);

  while (w.in_flight > 0) {
    auto end = co_await w.done_rx.recv();
    if (!end) break;
    w.finished(*end, true);
  }
  queryables.clear();
}

}  // namespace zarn::client::zenoh
