#pragma once
// The streams a bridge offers: one express publisher per subscribable resource, with a matching listener that
// marks the record changed and wakes the bridge's loop. The loop runs while the bridge runs.

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::client::zenoh {

// A wake-up that holds at most one pending permit: notify is try_send, wait is recv.
struct WakeUp {
  rt::mpsc::Sender<std::monostate> tx;
  rt::mpsc::Receiver<std::monostate> rx;

  static WakeUp create();
  void notify() const { (void)tx.try_send(std::monostate{}); }
};

struct BridgeSubscription {
  std::string path;
  Publisher publisher;
  MatchingListener matching;
  std::shared_ptr<std::atomic<bool>> changed;  // set by the listener, taken by the loop
};

// Until the shutdown flag is true or the device is no longer connected; both are read before every pass.
asio::awaitable<void> bridge_subscription_loop(std::vector<BridgeSubscription>& subscriptions, WakeUp& wake,
                                               const ClientDevice& device, rt::watch::Receiver<bool>& shutdown);

}  // namespace zarn::client::zenoh
