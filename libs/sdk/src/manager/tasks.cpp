/*
 * Two coroutines react to the client's broadcast connection events. The telemetry loop records a
 * close for disconnects of any alias until the channel closes, while the cleanup task waits for
 * the first disconnect of its own alias, records the close and then removes the SDK's state. Both
 * keep a reference to the manager across suspensions, so it must outlive them.
 */
#include "manager/tasks.hpp"

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;
using client::ConnectionEvent;

// The close telemetry where blocking is allowed; its outcome does not matter to the task.
asio::awaitable<void> record_close_blocking(SdkManager& manager, std::string sn, std::uint8_t code) {
  auto job = manager.record_connection_close_in_background(std::move(sn), code);
  (void)co_await job.join();
}

// Holds the per-name connect lock across both steps, so that nothing else taking that lock can
// replace the alias between the detach and the removal.
void cleanup_after_disconnect(SdkManager& manager, const std::string& name,
                              const std::shared_ptr<client::ClientDevice>& device,
                              const std::optional<std::string>& sn) {
  auto lock = manager.connect_lock(name);
  std::lock_guard guard(*lock);
  auto removed = manager.client().detach_if_current(name, device);
  if (!removed) {
    // A failed detach is only logged; the SDK's own state is still removed below.
    log::debug(kManagerTarget, "[{}] remove_disconnected_device during cleanup returned: {}", name,
               removed.error().to_string());
  } else if (!removed->has_value()) {
    // Success with an empty value means the alias now belongs to another instance, whose state
    // must stay untouched.
    log::debug(kManagerTarget, "[{}] cleanup skipped: alias no longer maps to the disconnected instance", name);
    return;
  }
  (void)manager.remove_disconnected_device(name, device, sn);
}

}  // namespace

asio::awaitable<void> connection_telemetry_task(SdkManager& manager, rt::broadcast::Receiver<ConnectionEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().is_closed()) {
        log::debug(kManagerTarget, "Telemetry: DeviceEvent 广播已关闭，连接埋点任务退出");
        co_return;
      }
      log::warn(kManagerTarget, "Telemetry: DeviceEvent 广播积压，丢弃 {} 条事件（连接埋点会少计，任务继续）",
                event.error().lagged);
      // Lagging loses the overwritten events but leaves the receiver usable, so the loop goes on
      // with the next one.
      continue;
    }
    if (event->kind != ConnectionEvent::Kind::Disconnected) continue;
    // The blocking record is started only when this call returns false.
    if (manager.close_recorded_by_disconnect(event->serial_number, close_code(event->reason))) continue;
    co_await record_close_blocking(manager, event->serial_number, close_code(event->reason));
  }
}

asio::awaitable<void> disconnect_cleanup_task(SdkManager& manager, std::string name,
                                              rt::broadcast::Receiver<ConnectionEvent> events,
                                              std::shared_ptr<client::ClientDevice> device) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;  // closed, or lagged past its event: the next connect's predecessor clean-up helps
    // The channel carries events of every alias, so those of other names are passed over.
    if (event->kind != ConnectionEvent::Kind::Disconnected || event->alias != name) continue;
    if (event->reason == client::DisconnectReason::UserInitiated) co_return;  // the disconnect cleans up itself
    log::info(kManagerTarget, "[{}] Disconnect event ({}), cleaning up SDK state", name,
              client::to_string(event->reason));
    std::optional<std::string> sn;
    // Read before the cleanup, which removes the registration. Without a registered device no
    // close is recorded here, and the cleanup runs with no serial.
    if (auto registered = manager.registered(name)) sn = registered->client_device()->serial_number();
    if (sn) co_await record_close_blocking(manager, *sn, close_code(event->reason));
    // The per-name lock and the client's close block: this worker lends its share of the runtime meanwhile.
    (void)rt::block_in_place([&] { cleanup_after_disconnect(manager, name, device, sn); });
    // One disconnect ends the task; a later connection under the same name needs a task of its
    // own.
    co_return;
  }
}

}  // namespace zarn::sdk
