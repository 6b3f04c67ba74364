#include "zarn/client/zenoh/bridge/subscriptions.hpp"
// GCC 12 mistakes the coroutine frames' own operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "zarn/client/manager/device_manager.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh {

using namespace std::chrono_literals;

WakeUp WakeUp::create() {
  auto [tx, rx] = rt::mpsc::channel<std::monostate>(1);
  return {std::move(tx), std::move(rx)};
}

asio::awaitable<void> bridge_subscription_loop(std::vector<BridgeSubscription>& subscriptions, WakeUp& wake,
                                               const ClientDevice& device, rt::watch::Receiver<bool>& shutdown) {
  (void)subscriptions;
  // A disconnect has no signal of its own: it is seen on the next pass, at most this long after.
  constexpr auto kConnectedCheck = 100ms;
  while (!shutdown.borrow() && DeviceManager::is_connected(device)) {
    auto r = co_await rt::select_biased(shutdown.on_changed(), wake.rx.on_recv(), rt::on_sleep(kConnectedCheck));
    if (r.index() == 0 && !std::get<0>(r)) co_return;  // every sender of the flag is gone
  }
}

}  // namespace zarn::client::zenoh
