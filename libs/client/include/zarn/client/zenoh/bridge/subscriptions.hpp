#pragma once
// The streams a bridge offers. Each subscribable resource has an express publisher on its key and a matching
// listener; the device stream is opened only while some subscriber, in any process, matches the key, and
// closed again when the last one leaves. Opening is one job at a time per bridge, on a blocking thread;
// a retryable failure is tried again after a back-off (100 ms, doubling, at most 5 s), a permanent one not
// until the matching state changes. A forwarder puts each payload once, in order, through the publisher.
//
// Time is the bridge runtime's clock (rt::clock()), so a test runtime with a ManualClock drives the
// back-off exactly.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/stream/raw_stream.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kBridgeSubscriptionsTarget = "zarn_client::zenoh::bridge::subscriptions";
inline constexpr std::chrono::milliseconds kInitialBackoff{100};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};

// A wake-up that holds at most one pending permit: notify is try_send, wait is recv.
struct WakeUp {
  rt::mpsc::Sender<std::monostate> tx;
  rt::mpsc::Receiver<std::monostate> rx;

  static WakeUp create();
  void notify() const { (void)tx.try_send(std::monostate{}); }
};

struct BridgeSubscription {
  std::string path;
  std::shared_ptr<Publisher> publisher;  // shared with the forwarder
  MatchingListener matching;
  std::shared_ptr<std::atomic<bool>> changed;  // set by the listener and by a forwarder that ends
  std::chrono::milliseconds backoff = kInitialBackoff;
  std::optional<rt::TimePoint> next_retry;
  std::optional<rt::JoinHandle<void>> forwarder;
  bool last_matching = false;
  bool failed = false;  // a permanent failure: no attempt until the matching state changes
};

// The record of one subscribable resource: its publisher and a listener that marks it changed and wakes.
std::expected<BridgeSubscription, Error> declare_bridge_subscription(const Session& session, std::string key,
                                                                     std::string path, const WakeUp& wake);

// Transport, ConnectionTimeout, OperationTimeout, Disconnected, NoData, ClockJump, Lagged, and Session with
// NotEstablished or HeartbeatTimeout; every other failure is permanent.
bool is_retryable(const ClientError& e);

// Puts every message of the stream through the publisher until the stream ends or a put fails; then drops
// the stream (cancelling it on the device), marks the record changed and wakes the loop.
asio::awaitable<void> forward_bridge_stream(RawStream stream, std::shared_ptr<Publisher> publisher,
                                            std::shared_ptr<std::atomic<bool>> changed,
                                            rt::mpsc::Sender<std::monostate> wake);

// Runs until the shutdown flag is true or the device is no longer connected (both read before every pass),
// then aborts and joins every forwarder in record order and waits for an establishment in flight, dropping
// its stream. Device calls block on `runtime`'s blocking threads.
asio::awaitable<void> bridge_subscription_loop(std::vector<BridgeSubscription>& subscriptions, WakeUp& wake,
                                               std::shared_ptr<ClientDevice> device, rt::watch::Receiver<bool>& shutdown,
                                               rt::RuntimeHandle runtime);

}  // namespace zarn::client::zenoh
