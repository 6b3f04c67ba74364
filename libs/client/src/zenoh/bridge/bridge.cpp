#include "zarn/client/zenoh/bridge/bridge.hpp"
// GCC 12 mistakes the coroutine frames' own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <vector>

#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/bridge/query.hpp"
#include "zarn/client/zenoh/bridge/subscriptions.hpp"
#include "zarn/client/zenoh/capability/snapshot.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::client::zenoh {
namespace {

namespace log = rt::log;

constexpr std::size_t kYieldEvery = 16;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

BridgeError cancelled() { return BridgeError::device_failure("Bridge startup cancelled"); }

// What the management task owns; dropping it undeclares the streams and the token.
struct Management {
  SharedSession session;
  std::shared_ptr<rt::watch::Sender<bool>> flag;
  rt::oneshot::Sender<std::expected<void, BridgeError>> ready;
  std::vector<BridgeSubscription> subscriptions;
  WakeUp wake;
  std::shared_ptr<ClientDevice> device;
  rt::watch::Receiver<bool> flag_rx;
  rt::JoinHandle<void> worker;
  std::optional<LivelinessToken> token;
  std::string sn;
  rt::RuntimeHandle runtime;
  std::shared_ptr<void> fixed_listen;  // the configuration file's fixed listen endpoints, bound while we share
};

asio::awaitable<void> bridge_management_task(Management m) {
  const std::string status = status_key_expr(m.sn);
  std::expected<void, BridgeError> ready;
  if (auto put = m.session->put(status, text_bytes("online")); !put) {
    ready = std::unexpected(BridgeError::zenoh(put.error().to_string()));
    m.flag->send(true);
  }
  (void)std::move(m.ready).send(std::move(ready));

  // Leaves with every forwarder aborted and joined and no establishment in flight.
  co_await bridge_subscription_loop(m.subscriptions, m.wake, m.device, m.flag_rx, m.runtime);

  m.subscriptions.clear();
  m.device.reset();
  m.flag->send(true);
  if (auto w = co_await m.worker.join(); !w) {
    log::warn(kBridgeTarget, "Bridge query task for {} failed during shutdown: {}", m.sn, w.error().to_string());
  }
  m.token.reset();
  m.fixed_listen.reset();
  (void)m.session->put(status, text_bytes("offline"));
}

// Whether the start-up has been cancelled, without waiting.
bool is_cancelled(const BridgeSignal& cancel) {
  auto r = cancel.try_recv();
  return r || r.error() != rt::oneshot::TryRecvError::Empty;
}

}  // namespace

std::string BridgeError::to_string() const {
  return (kind == Kind::Zenoh ? "Zenoh error: " : "Device error: ") + text;
}

rt::AsyncMutex& bridge_start_permit() {
  // Never destroyed: it is first used on the bridge runtime, so as a plain static it would go before that
  // runtime at exit, while a bridge still starting on it unlocks it.
  static rt::AsyncMutex& permit = *new rt::AsyncMutex;
  return permit;
}

asio::awaitable<std::expected<BridgeHandle, BridgeError>> run_device_bridge(PageBytes snapshot,
                                                                            std::shared_ptr<ClientDevice> device,
                                                                            SharedSession session, BridgeSignal cancel) {
  // The body is polled before the cancellation at every wait: a permit free at once is taken.
  auto permit = co_await rt::select_biased(bridge_start_permit().on_lock(), cancel.on_recv());
  if (permit.index() == 1) co_return std::unexpected(cancelled());
  rt::AsyncMutex::Guard guard = std::move(std::get<0>(permit));

  const std::string sn = sanitize_key_segment(device->serial_number());
  const std::vector<ResourceEntry> resources = capability_resources(*device);
  auto [flag_tx, flag_rx] = rt::watch::channel<bool>(false);
  auto flag = std::make_shared<rt::watch::Sender<bool>>(std::move(flag_tx));

  auto pages = build_bridge_capability_pages(std::move(snapshot));
  if (!pages) co_return std::unexpected(BridgeError::device_failure(std::move(pages.error().message)));
  const std::string prefix = "zarn/" + sn + "/";

  BridgeQueues queues = BridgeQueues::create();
  std::vector<Queryable> queryables;
  for (auto [key, own] : {std::pair{prefix + "**", queues.resource_tx}, std::pair{prefix + "@capability", queues.capability_tx}}) {
    auto q = session->declare_queryable(key, [own = std::move(own), rejected = queues.rejected_tx](Query query) {
      on_bridge_query(own, rejected, std::move(query));
    });
    if (!q) co_return std::unexpected(BridgeError::zenoh(q.error().to_string()));
    queryables.push_back(std::move(*q));
  }

  auto context = std::make_shared<BridgeQueryContext>();
  context->resources = bridge_resource_table(resources);
  context->key_prefix = prefix;
  context->pages = std::make_shared<const CapabilityPages>(std::move(*pages));
  context->device = device;
  context->runtime = rt::Runtime::current();

  WakeUp wake = WakeUp::create();
  std::vector<BridgeSubscription> subscriptions;
  for (const ResourceEntry& r : resources) {
    if (!r.can_sub()) continue;
    auto record = declare_bridge_subscription(*session, resource_key_expr(sn, r.path), r.path, wake);
    if (!record) co_return std::unexpected(BridgeError::zenoh(record.error().to_string()));
    subscriptions.push_back(std::move(*record));
    if (subscriptions.size() % kYieldEvery == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (is_cancelled(cancel)) co_return std::unexpected(cancelled());
    }
  }

  auto token = session->declare_token(alive_key_expr(sn));
  if (!token) co_return std::unexpected(BridgeError::zenoh(token.error().to_string()));
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled());

  const std::size_t subscribable = subscriptions.size();
  auto worker = rt::spawn(context->runtime, bridge_query_worker(std::move(queues), std::move(queryables), context, flag_rx));
  auto [ready_tx, ready_rx] = rt::oneshot::channel<std::expected<void, BridgeError>>();
  auto management = rt::spawn(context->runtime,
                              bridge_management_task({session, flag, std::move(ready_tx), std::move(subscriptions),
                                                      std::move(wake), device, flag_rx, std::move(worker),
                                                      std::move(*token), sn, context->runtime,
                                                      session->hold_fixed_listen()}));

  auto ready = co_await rt::select_biased(ready_rx.on_recv(), cancel.on_recv());
  if (ready.index() == 1) {
    // Too late to undo by dropping: the management tasks run; stop them before saying so.
    flag->send(true);
    (void)co_await management.join();
    co_return std::unexpected(cancelled());
  }
  auto& result = std::get<0>(ready);
  if (!result) co_return std::unexpected(BridgeError::device_failure("Bridge readiness: channel closed"));
  if (!*result) co_return std::unexpected(std::move(result->error()));

  log::info(kBridgeTarget, "Bridge started: {} resources, 2 queryables, {} subscribable resources, 2 management tasks",
            resources.size(), subscribable);
  co_return BridgeHandle{sn, std::move(flag), std::move(management)};
}

asio::awaitable<std::expected<BridgeHandle, std::string>> start_device_bridge(std::shared_ptr<ClientDevice> device) {
  auto session = co_await init_zenoh_session();
  if (!session) co_return std::unexpected(session.error().to_string());
  auto runtime = bridge_runtime();
  if (!runtime) co_return std::unexpected(BridgeError::device_failure(runtime.error()).to_string());

  auto job = rt::spawn_blocking(*runtime, [device] { return capability_snapshot_json(*device); });
  auto snapshot = co_await job.join();
  if (!snapshot) co_return std::unexpected(BridgeError::device_failure("Bridge snapshot: " + snapshot.error().to_string()).to_string());
  if (!*snapshot) {
    co_return std::unexpected(BridgeError::device_failure("Bridge snapshot: " + snapshot->error().to_string()).to_string());
  }

  // The start keeps the sender: when the start is dropped, the bridge task learns it is cancelled.
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<std::monostate>();
  auto task = rt::spawn(*runtime, run_device_bridge(std::move(**snapshot), device, *session, std::move(cancel_rx)));
  auto r = co_await task.join();
  if (!r) co_return std::unexpected(BridgeError::device_failure("Bridge initialization: " + r.error().to_string()).to_string());
  if (!*r) co_return std::unexpected(r->error().to_string());
  co_return std::move(**r);
}

asio::awaitable<std::expected<void, rt::JoinError>> stop_device_bridge(BridgeHandle& handle) {
  handle.shutdown->send(true);
  co_return co_await handle.management.join();
}

asio::awaitable<void> bridge_supervisor_task(std::string serial, std::shared_ptr<ClientDevice> device,
                                             BridgeSignal shutdown) {
  auto start = rt::spawn(start_device_bridge(std::move(device)));
  auto first = co_await rt::select_biased(start.on_join(), shutdown.on_recv());
  if (first.index() == 1) {
    // Waited for: an aborted start stops only at its next suspension (a session open runs to its end first), and
    // one left running would outlive its supervisor's caller, up to the process's exit.
    start.abort();
    (void)co_await start.join();
    co_return;
  }
  auto& started = std::get<0>(first);
  if (!started || !*started) {
    const std::string why = !started ? started.error().to_string() : started->error();
    log::error(kBridgeSupervisorTarget, "Failed to start DeviceBridge for '{}': {}", serial, why);
    co_return;
  }
  log::info(kBridgeSupervisorTarget, "Auto-started DeviceBridge for '{}'", serial);
  BridgeHandle handle = std::move(**started);
  (void)co_await shutdown.recv();
  if (auto end = co_await stop_device_bridge(handle); !end) {
    log::warn(kBridgeTarget, "Bridge task for {} failed during shutdown: {}", handle.name, end.error().to_string());
  }
  log::info(kBridgeSupervisorTarget, "DeviceBridge for '{}' stopped gracefully", serial);
}

}  // namespace zarn::client::zenoh
