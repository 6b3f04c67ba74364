#include "zarn/client/zenoh/watcher.hpp"

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {

namespace log = rt::log;

std::expected<rt::JoinHandle<void>, std::string> start_bridge_watcher(const Session& session, std::string_view serial,
                                                                      BridgeCallback down, BridgeCallback up,
                                                                      rt::RuntimeHandle runtime) {
  auto subscriber =
      session.declare_liveliness_subscriber(alive_key_expr(sanitize_key_segment(serial)), {.history = true});
  if (!subscriber) return std::unexpected(subscriber.error().to_string());
  auto task = bridge_watcher_task(std::move(*subscriber), std::move(down), std::move(up));
  if (runtime) return rt::spawn(runtime, std::move(task));
  return rt::spawn(std::move(task));
}

asio::awaitable<void> bridge_watcher_task(Subscriber subscriber, BridgeCallback down, BridgeCallback up) {
  while (auto sample = co_await subscriber.receiver().recv()) {
    auto serial = serial_from_alive_key(sample->key_expr);
    if (!serial) continue;
    const std::string sn(*serial);
    if (sample->kind == SampleKind::Delete) {
      log::warn(kWatcherTarget, "Bridge down: device {}", sn);
      if (down) down(sn, sample->source_zid);
    } else {
      log::info(kWatcherTarget, "Bridge up: device {}", sn);
      if (up) up(sn, sample->source_zid);
    }
  }
}

}  // namespace zarn::client::zenoh
