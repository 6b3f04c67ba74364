/*
 * Carries a device's reads, writes, calls and subscriptions over a zenoh proxy. Requests pass
 * through query, which blocks the calling thread where the runtime permits it, and come back with
 * layer errors turned into ClientError. Subscribers to one path share a broadcast channel, fed
 * straight from the layer's thread and removed from the map by a forwarder task. The connected
 * flag gates requests and subscriptions, and close clears it before emptying the map, an order
 * zenoh_subscribe relies on.
 */
#include "zarn/client/backend/zenoh_backend.hpp"
// GCC 12 mistakes the coroutine frames' own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using zenoh::ZenohProxyError;

ClientError protocol_of(const ZenohProxyError& e) {
  ClientError out = ClientError::with_text(ClientError::Kind::Protocol, e.to_string());
  // Marks errors the device itself answered with; a missing reply or a local failure leaves the
  // flag as with_text set it.
  out.device_fault = e.kind == ZenohProxyError::Kind::Refused;
  return out;
}
// A request's failure: a device that says the path names nothing is read as every backend reads it.
ClientError request_error(const ZenohProxyError& e, std::string_view path) {
  if (e.path_not_found()) return ClientError::path_not_found(std::string(path));
  return protocol_of(e);
}
ClientError backend_disconnected() { return ClientError::of(ClientError::Kind::Disconnected); }
ClientError current_thread() { return ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported); }

// Runs a blocking layer call where the calling thread may block (see the header).
template <class F>
auto blocking(F&& f) -> std::expected<std::invoke_result_t<F>, ClientError> {
  // The outer error means this thread may not block. When f itself returns an expected, that
  // result stays nested inside, so callers such as zenoh_put test two levels.
  auto r = rt::block_in_place(std::forward<F>(f));
  if (!r) return std::unexpected(current_thread());
  return std::move(*r);
}

}  // namespace

// Delegates so that both ends of a single channel can be split between cancel_tx_ and cancel_rx_.
ZenohBackend::ZenohBackend(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, DeviceCapability capability)
    : ZenohBackend(std::move(proxy), std::move(runtime), std::move(capability), rt::mpsc::channel<std::uint16_t>(64)) {}

ZenohBackend::ZenohBackend(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, DeviceCapability capability,
                           std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel)
    : proxy_(std::move(proxy)),
      runtime_(std::move(runtime)),
      capability_(std::move(capability)),
      cancel_tx_(std::move(cancel.first)),
      cancel_rx_(std::move(cancel.second)) {}

// May block for up to kOwnedSessionCloseMs when the session is the backend's own; after an
// explicit close it returns at once.
ZenohBackend::~ZenohBackend() { close(); }

std::shared_ptr<ZenohBackend> zenoh_backend_new(zenoh::ZenohProxy proxy, rt::RuntimeHandle runtime, bool auto_time_sync,
                                                DeviceCapability capability) {
  auto b = std::make_shared<ZenohBackend>(std::move(proxy), std::move(runtime), std::move(capability));
  // The task gets the proxy and the shared offset, not the backend, so it does not keep the
  // backend alive and close can abort it.
  if (auto_time_sync) b->time_sync_ = rt::spawn(b->runtime_, zenoh_time_sync_task(b->proxy_, b->offset_));
  return b;
}

asio::awaitable<void> zenoh_time_sync_task(zenoh::ZenohProxy proxy, std::shared_ptr<std::atomic<std::int64_t>> offset) {
  auto run = [&]() -> std::expected<zenoh::ZenohTimeSyncResult, ClientError> {
    std::int64_t value = offset->load();
    auto r = blocking([&] { return zenoh::zenoh_proxy_time_sync(proxy, value); });
    if (!r) return std::unexpected(std::move(r.error()));
    // The call works on a local copy, stored only on success: a failed round leaves the last good
    // offset in place for readers.
    if (*r) offset->store(value);
    return std::move(*r);
  };
  // The first round decides whether syncing is available at all: its failure ends the task, while
  // later failures are only logged and retried after the next period.
  auto first = run();
  if (!first) {
    log::debug(kBackendTarget, "zenoh time-sync unavailable, auto-sync disabled: {}", first.error().to_string());
    co_return;
  }
  log::debug(kBackendTarget, "zenoh time-sync (initial): offset={}us rtt={}us", first->offset_us, first->rtt_us);
  for (;;) {
    co_await rt::sleep(ZenohBackend::kTimeSyncPeriod);
    auto r = run();
    if (r) {
      log::debug(kBackendTarget, "zenoh auto time-sync: offset={}us rtt={}us", r->offset_us, r->rtt_us);
    } else {
      log::warn(kBackendTarget, "zenoh auto time-sync failed (retry in {}s): {}", ZenohBackend::kTimeSyncPeriod.count(),
                r.error().to_string());
    }
  }
}

std::expected<zenoh::Bytes, ZenohProxyError> ZenohBackend::query(std::string_view path, std::string_view method,
                                                                 std::optional<zenoh::Bytes> payload) {
  auto r = rt::block_in_place([&] {
    return zenoh::zenoh_proxy_query(proxy_, zenoh::resource_key_expr(proxy_.sn, path), method, std::move(payload));
  });
  // A refusal to block has to fit this method's error type, so it becomes a query error and loses
  // its own kind. That is why the callers test the runtime kind beforehand.
  if (!r) return std::unexpected(ZenohProxyError::query(std::string(rt::to_string(r.error()))));
  return std::move(*r);
}

std::expected<std::vector<std::uint8_t>, ClientError> ZenohBackend::zenoh_get(std::string_view path) {
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  // Tested before query so that the caller gets CurrentThreadRuntimeNotSupported itself rather
  // than the query error it would be folded into.
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) return std::unexpected(current_thread());
  auto r = query(path, "GET", std::nullopt);
  if (!r) return std::unexpected(request_error(r.error(), path));
  return std::move(*r);
}

std::expected<void, ClientError> ZenohBackend::zenoh_set(std::string_view path, std::span<const std::uint8_t> payload) {
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) return std::unexpected(current_thread());
  // The payload is copied because query takes ownership of its bytes. The reply's body is dropped;
  // only success or failure reaches the caller.
  auto r = query(path, "SET", zenoh::Bytes(payload.begin(), payload.end()));
  if (!r) return std::unexpected(request_error(r.error(), path));
  return {};
}

std::expected<std::vector<std::uint8_t>, ClientError> ZenohBackend::zenoh_call(std::string_view path,
                                                                             std::span<const std::uint8_t> payload) {
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) return std::unexpected(current_thread());
  auto r = query(path, "SET", zenoh::Bytes(payload.begin(), payload.end()));
  if (!r) {
    // Sends the same SET as zenoh_set but returns the reply, and reports silence as
    // OperationTimeout, where zenoh_set passes NoReply through request_error.
    if (r.error().kind == ZenohProxyError::Kind::NoReply) {
      return std::unexpected(ClientError::of(ClientError::Kind::OperationTimeout));
    }
    return std::unexpected(request_error(r.error(), path));
  }
  return std::move(*r);
}

std::expected<void, ClientError> ZenohBackend::zenoh_put(std::string_view path, std::span<const std::uint8_t> payload) {
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  auto r = blocking([&] { return zenoh::zenoh_proxy_put(proxy_, path, zenoh::Bytes(payload.begin(), payload.end())); });
  // Outer level: the thread may not block. The next test is the inner level, the put's own
  // failure.
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(protocol_of(r->error()));
  return {};
}

rt::mpsc::Sender<std::uint16_t> ZenohBackend::stream_cancel_sender() {
  // Discards what is still queued, so a new stream does not start by reading cancellations meant
  // for an earlier one.
  while (cancel_rx_.try_recv()) {
  }
  return cancel_tx_;
}

std::size_t ZenohBackend::subscription_count() const {
  std::shared_lock lock(subscriptions_->mu);
  // Counts paths, not receivers: two subscribers to one path count as one.
  return subscriptions_->map.size();
}

std::expected<RawSubscription, ClientError> ZenohBackend::zenoh_subscribe(std::string_view path) {
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  {
    std::shared_lock lock(subscriptions_->mu);
    // A path already subscribed needs no second declaration; the caller gets its own id and
    // another receiver on the existing channel.
    if (auto it = subscriptions_->map.find(path); it != subscriptions_->map.end()) {
      return RawSubscription{next_id(), it->second.sender.subscribe()};
    }
  }
  const auto key = zenoh::resource_key_expr(proxy_.sn, path);
  log::debug(kBackendTarget, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, key);
  auto [tx, rx] = rt::broadcast::channel<RawStreamMessage>(kSubscriptionCapacity);
  // Each sample goes to the stream's receivers on the layer thread that decoded it, with no hop through the
  // runtime; the forwarder below waits only for the subscription's end, or takes over once no receiver is left.
  auto sink = [tx, path = std::string(path), first = true](zenoh::Sample& sample) mutable {
    if (first) {
      log::debug(kBackendTarget, "ZenohBackend: first sample received for '{}' ({} bytes)", path, sample.payload.size());
      first = false;
    }
    // The bytes are moved once into a shared immutable buffer, which receivers then share.
    auto sent = tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(sample.payload)));
    if (sent) return true;
    sample.payload = *sent.error().value;  // declined intact: the forwarder ends the subscription
    return false;
  };
  auto sub = zenoh::zenoh_proxy_subscribe(proxy_, path, std::move(sink));  // a declaration: it does not wait on a peer
  if (!sub) return std::unexpected(protocol_of(sub.error()));
  const auto id = next_id();
  std::unique_lock lock(subscriptions_->mu);
  // A close since the check above took the map already: an entry put in now would never be ended, and its
  // receiver would wait for ever. The layer subscriber goes with `sub`.
  if (!connected_.load()) return std::unexpected(backend_disconnected());
  // The declaration ran without the lock, so the path is looked up again. On this return the lock
  // is released before the surplus subscriber is destroyed, as locals go in reverse order.
  if (auto it = subscriptions_->map.find(path); it != subscriptions_->map.end()) {
    return RawSubscription{id, it->second.sender.subscribe()};  // another caller was first; ours is dropped
  }
  // Spawned under the lock: the forwarder's own removal waits for the entry to be in.
  const std::uint64_t generation = ++subscriptions_->generation;
  auto forwarder = rt::spawn(runtime_, forward_samples(std::move(*sub), tx, subscriptions_, std::string(path), generation));
  // The key is known to be free, since the lookup above ran under this same lock.
  subscriptions_->map.emplace(std::string(path), Entry{tx, std::move(forwarder), generation});
  return RawSubscription{id, std::move(rx)};
}

asio::awaitable<void> ZenohBackend::forward_samples(zenoh::Subscriber sub, rt::broadcast::Sender<RawStreamMessage> tx,
                                                    std::weak_ptr<Shared> shared, std::string path,
                                                    std::uint64_t generation) {
  // Path and channel are held by value because the task outlives the subscribing call; the map is
  // held weakly so that the task does not keep it alive.
  while (auto sample = co_await sub.receiver().recv()) {
    auto msg = std::make_shared<const std::vector<std::uint8_t>>(std::move(sample->payload));
    if (!tx.send(std::move(msg))) break;  // no receiver left
  }
  if (auto s = shared.lock()) {
    std::unique_lock lock(s->mu);
    // Only this forwarder's own entry: a later subscription of the path has a channel of its own.
    if (auto it = s->map.find(path); it != s->map.end() && it->second.generation == generation) s->map.erase(it);
  }
}

void ZenohBackend::close() {
  // Only the first caller goes on. Clearing the flag before taking the map lock pairs with the
  // second check in zenoh_subscribe: a racing subscriber either sees false, or has its entry in
  // the map before the swap.
  if (!connected_.exchange(false)) return;
  time_sync_.abort();
  Subscriptions taken;
  {
    std::unique_lock lock(subscriptions_->mu);
    taken.swap(subscriptions_->map);
  }
  // Done after the lock is released, since forwarders take the same lock to remove their entries.
  for (auto& [path, entry] : taken) entry.forwarder.abort();
  taken.clear();
  auto shared = zenoh::shared_zenoh_session();
  // The process-wide session, recognised by its zid, is left open for its other users; only a
  // session of the backend's own is closed below.
  if (!proxy_.session || (shared && shared->zid() == proxy_.session->zid())) return;
  // Bounded: a close that hangs is left to finish on its own thread.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  // The thread holds its own references to the session and the promise, so both outlive this
  // backend if the wait below gives up.
  std::thread([session = proxy_.session, done] {
    session->close();
    done->set_value();
  }).detach();
  if (closed.wait_for(std::chrono::milliseconds(kOwnedSessionCloseMs)) == std::future_status::timeout) {
    log::debug(kBackendTarget, "zenoh owned session close timed out after {}ms (lease)", kOwnedSessionCloseMs);
  }
}

asio::awaitable<std::expected<void, ClientError>> RawPublisher::send(std::uint16_t, std::vector<std::uint8_t> data) {
  // The put completes inside this coroutine without suspending, so it needs a thread that may
  // block, as zenoh_put does.
  co_return backend_->zenoh_put(path_, data);
}

std::expected<void, ClientError> check_capability_page_index(std::string_view kind, std::uint8_t requested,
                                                             std::uint8_t received) {
  // Requesting page 2 and receiving 3 gives a Protocol error naming both numbers, so one page's
  // data is not taken for another's.
  if (requested == received) return {};
  return std::unexpected(ClientError::with_text(
      ClientError::Kind::Protocol,
      fmt::format("Zenoh capability {} page index mismatch: requested {}, got {}", kind, requested, received)));
}

// Another name for the same runtime, not a second one.
const rt::RuntimeHandle& shared_native_runtime() { return custom_backend_runtime(); }

}  // namespace zarn::client
