/*
 * Keeps a device subscription open for each bridged path that has a matching subscriber, and
 * publishes its messages. A record made by declare_bridge_subscription carries a flag that its
 * matching listener sets before waking bridge_subscription_loop. The loop looks through the
 * records, opens streams one at a time in blocking jobs and spawns a forwarder for each stream it
 * keeps. A forwarder that ends raises the same flag and wake-up, so the loop collects it and
 * subscribes again after a growing delay while the match lasts. On shutdown or a lost device the
 * loop stops the forwarders and waits for a pending job.
 */
#include "zarn/client/zenoh/bridge/subscriptions.hpp"
// GCC 12 mistakes the coroutine frames' own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::client::zenoh {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;

constexpr std::size_t kSubscriptionYieldEvery = 16;
// How often a loop with nothing to do looks whether the device is still connected.
constexpr auto kConnectedCheck = 100ms;

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

bool matching_now(const BridgeSubscription& s, bool quiet) {
  auto m = s.publisher->matching_status();
  if (!m) {
    if (!quiet) log::debug(kBridgeSubscriptionsTarget, "Bridge matching {} failed: {}", s.path, m.error().to_string());
    // A failed status query counts as no match, so in the loop it also stops a running forwarder.
    return false;
  }
  return *m;
}

void back_off(BridgeSubscription& s, rt::TimePoint from) {
  // The current delay is used first and doubled for the next time: a backoff of 1 s waits 1 s now,
  // then 2 s, then 4 s, up to kMaxBackoff.
  s.next_retry = from + s.backoff;
  s.backoff = std::min(2 * s.backoff, kMaxBackoff);
}

struct Establishing {
  rt::JoinHandle<std::expected<RawStream, ClientError>> job;
  std::size_t index = 0;
};

// Drops the stream first, then tells the loop, whichever way the forwarder ends (an abort included).
struct ForwarderEnd {
  std::optional<RawStream>& stream;
  std::shared_ptr<std::atomic<bool>>& changed;
  rt::mpsc::Sender<std::monostate>& wake;
  ~ForwarderEnd() {
    stream.reset();
    changed->store(true);
    (void)wake.try_send(std::monostate{});
  }
};

// Where a forwarder runs: on the runtime whose thread receives the device's samples, which then resumes it
// without waking a thread of the bridge's for every sample (on this host that hop cost more than the put).
rt::RuntimeHandle forwarding_runtime(const ClientDevice& device, const rt::RuntimeHandle& bridge) {
  if (auto receiver = stream_receiver_runtime(device)) return *receiver;
  if (std::holds_alternative<NativeBackend>(device.backend())) return runtime_handle(device);
  return bridge;
}

}  // namespace

WakeUp WakeUp::create() {
  // One slot is enough, because the token names no record: the loop checks the flags of all
  // records on every pass, so several changes can share one wake-up.
  auto [tx, rx] = rt::mpsc::channel<std::monostate>(1);
  return {std::move(tx), std::move(rx)};
}

std::expected<BridgeSubscription, Error> declare_bridge_subscription(const Session& session, std::string key,
                                                                     std::string path, const WakeUp& wake) {
  auto publisher = session.declare_publisher(key, {.express = true});
  if (!publisher) return std::unexpected(std::move(publisher.error()));
  auto shared = std::make_shared<Publisher>(std::move(*publisher));
  // Starts out true so that the first pass asks for the matching status even if the listener has
  // not fired, as with a subscriber that was there before.
  auto changed = std::make_shared<std::atomic<bool>>(true);
  auto listener = shared->declare_matching_listener([changed, tx = wake.tx](bool) {
    // The flag is set before the token is sent; the other way round, the loop could wake, find
    // nothing changed and go back to waiting.
    changed->store(true);
    (void)tx.try_send(std::monostate{});
  });
  if (!listener) return std::unexpected(std::move(listener.error()));
  BridgeSubscription s;
  s.path = std::move(path);
  s.publisher = std::move(shared);
  s.matching = std::move(*listener);
  s.changed = std::move(changed);
  return s;
}

// Errors that a later attempt may get past. Any other error marks the record failed, and the loop
// leaves it alone until its matching status changes.
bool is_retryable(const ClientError& e) {
  using K = ClientError::Kind;
  switch (e.kind) {
    case K::Transport:
    case K::ConnectionTimeout:
    case K::OperationTimeout:
    case K::Disconnected:
    case K::NoData:
    case K::ClockJump:
    case K::Lagged: return true;
    case K::Session:
      return e.session.kind == SessionError::Kind::NotEstablished || e.session.kind == SessionError::Kind::HeartbeatTimeout;
    default: return false;
  }
}

asio::awaitable<void> forward_bridge_stream(RawStream stream, std::shared_ptr<Publisher> publisher,
                                            std::shared_ptr<std::atomic<bool>> changed,
                                            rt::mpsc::Sender<std::monostate> wake) {
  // Declared before end, so that it is destroyed after it: ForwarderEnd's destructor still needs
  // the optional to reset the stream.
  std::optional<RawStream> held(std::move(stream));
  ForwarderEnd end{held, changed, wake};
  auto m = co_await held->recv();
  // A failed put or a disconnected stream ends the forwarder, but not for good: the loop finds it
  // finished and subscribes again after the backoff if there is still a match.
  for (;;) {
    if (m) {
      if (auto put = publisher->put(Bytes((*m)->begin(), (*m)->end())); !put) {
        log::warn(kBridgeSubscriptionsTarget, "Bridge publish {} failed: {}", publisher->key_expr(), put.error().to_string());
        break;
      }
    } else if (m.error().kind == ClientError::Kind::Disconnected) {
      break;
    }
    // Lagged: the oldest messages are gone; go on with the next.
    // The runtime gets its turn after every put: by a yield when the next message is there already, else by
    // the wait for it. A yield that finds nothing to do still wakes the runtime's other thread, on every frame.
    m = held->try_recv();
    if (!m && m.error().kind == ClientError::Kind::NoData) {
      m = co_await held->recv();
    } else {
      co_await yield_once();
    }
  }
}

asio::awaitable<void> bridge_subscription_loop(std::vector<BridgeSubscription>& subs, WakeUp& wake,
                                               std::shared_ptr<ClientDevice> device, rt::watch::Receiver<bool>& shutdown,
                                               rt::RuntimeHandle runtime) {
  // Holds the single subscribe job that may run at a time. It refers to its record by index, so
  // subs must keep its order and size while the loop runs.
  std::optional<Establishing> establishing;

  const auto establish = [&](std::size_t i) {
    BridgeSubscription& s = subs[i];
    // Cleared so that the record is not due again on every pass while its job runs.
    s.next_retry.reset();
    establishing = Establishing{rt::spawn_blocking(runtime, [device, path = s.path] { return subscribe_raw(device, path); }), i};
    log::debug(kBridgeSubscriptionsTarget, "Bridge establishing subscription {}", s.path);
  };

  const auto established = [&](std::expected<std::expected<RawStream, ClientError>, rt::JoinError> result) {
    BridgeSubscription& s = subs[establishing->index];
    establishing.reset();
    // Asked again because the subscriber may have left while the job ran. A stream that opened
    // without a match gets no forwarder and is dropped with the result.
    const bool matching = matching_now(s, true);
    s.last_matching = matching;
    if (!result) {
      log::warn(kBridgeSubscriptionsTarget, "Bridge SUB {} task failed: {}", s.path, result.error().to_string());
      s.failed = true;
    } else if (!*result) {
      const ClientError& e = result->error();
      if (matching && is_retryable(e)) {
        log::debug(kBridgeSubscriptionsTarget, "Bridge SUB {} will retry: {}", s.path, e.to_string());
        back_off(s, rt::clock().now());
      } else {
        log::warn(kBridgeSubscriptionsTarget, "Bridge SUB {} failed: {}", s.path, e.to_string());
        // Also reached by a retryable error without a match. A subscriber that appears later
        // changes the status, and the loop then clears the mark.
        s.failed = true;
      }
    } else if (matching && !shutdown.borrow()) {
      log::debug(kBridgeSubscriptionsTarget, "Bridge forwarding {}", s.path);
      // An opened stream resets the delay, so if its forwarder ends, the first retry waits only
      // kInitialBackoff.
      s.backoff = kInitialBackoff;
      s.forwarder = rt::spawn(forwarding_runtime(*device, runtime),
                              forward_bridge_stream(std::move(**result), s.publisher, s.changed, wake.tx));
    }
  };

  while (!shutdown.borrow() && DeviceManager::is_connected(*device)) {
    const rt::TimePoint now = rt::clock().now();
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (i % kSubscriptionYieldEvery == 0) co_await yield_once();
      BridgeSubscription& s = subs[i];
      // The flag is cleared before the status is read. A change that comes in between sets it
      // again and is seen on the next pass; clearing it afterwards would lose that change.
      const bool changed = s.changed->exchange(false);
      const bool finished = s.forwarder && s.forwarder->is_finished();
      const bool due = s.next_retry && *s.next_retry <= now;
      if (!changed && !finished && !due) continue;

      const bool matching = matching_now(s, false);
      if (matching != s.last_matching) {
        s.failed = false;
        s.backoff = kInitialBackoff;
      }
      s.last_matching = matching;
      log::debug(kBridgeSubscriptionsTarget, "Bridge matching {}: {}", s.path, matching);

      if (matching) {
        if (finished) {
          (void)co_await s.forwarder->join();
          s.forwarder.reset();
          // Puts next_retry after now, so the check below does not subscribe again in this same
          // pass.
          back_off(s, now);
        }
        const bool mine = establishing && establishing->index == i;
        if (!s.failed && !s.forwarder && !mine && (!s.next_retry || *s.next_retry <= now)) {
          if (!establishing) {
            establish(i);
          } else {
            // Another record's job is running. Being due at now makes this record a candidate on
            // each later pass, until the job has ended and its turn comes.
            s.next_retry = now;
          }
        }
      } else {
        s.next_retry.reset();
        if (s.forwarder) {
          s.forwarder->abort();
          (void)co_await s.forwarder->join();
          s.forwarder.reset();
        }
      }
    }

    // A record waiting for the one establishment is due at once; counting it would spin until that job
    // ends, which wakes the loop anyway.
    std::optional<rt::TimePoint> earliest;
    for (const BridgeSubscription& s : subs) {
      if (!s.next_retry || (establishing && *s.next_retry <= now)) continue;
      if (!earliest || *s.next_retry < *earliest) earliest = s.next_retry;
    }
    // Without a retry the deadline only bounds how long a disconnect goes unseen.
    const rt::TimePoint deadline = earliest ? std::min(*earliest, rt::deadline_after(kConnectedCheck))
                                            : rt::deadline_after(kConnectedCheck);
    if (establishing) {
      auto r = co_await rt::select_random(shutdown.on_changed(), wake.rx.on_recv(), rt::on_deadline(deadline),
                                          establishing->job.on_join());
      // Index 0 without a value means that the flag can no longer change, which is treated as
      // shutdown. A wake-up or a passed deadline needs no handling, as the next pass does the
      // work.
      if (r.index() == 0 && !std::get<0>(r)) break;
      if (r.index() == 3) established(std::move(std::get<3>(r)));
    } else {
      auto r = co_await rt::select_random(shutdown.on_changed(), wake.rx.on_recv(), rt::on_deadline(deadline));
      if (r.index() == 0 && !std::get<0>(r)) break;
    }
  }

  // All forwarders are aborted before the first is awaited, so they wind down side by side.
  for (BridgeSubscription& s : subs) {
    if (s.forwarder) s.forwarder->abort();
  }
  for (BridgeSubscription& s : subs) {
    if (!s.forwarder) continue;
    (void)co_await s.forwarder->join();
    s.forwarder.reset();
  }
  // The blocking call is left to finish and not aborted; a stream it still opens is discarded with
  // the result.
  if (establishing) (void)co_await establishing->job.join();
}

}  // namespace zarn::client::zenoh
