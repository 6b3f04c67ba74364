// The registration step that ends every successful connect, and what it starts.
#include <fmt/format.h>

#include <atomic>

#include "devices/error_code_log.hpp"
#include "devices/zarn_hand_2/hand_resources.hpp"
#include "manager/tasks.hpp"
#include "telemetry/device_source/stream.hpp"
#include "zarn/client/manager/typed_ops.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/telemetry/config.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;

constexpr std::uint64_t kBridgeLivenessTimeoutMs = 3000;

// Shared by all managers of the process, and nothing sets it back to false.
std::atomic<bool> one_exchange_process{false};

// The device's "device_mode" as a u8, when it has one. A typed read: a resource of another schema is a failed
// read, not a value.
std::optional<std::uint8_t> read_device_mode(const Device& device) {
  constexpr std::string_view kPath = "device_mode";
  auto value = client::get_typed<std::uint8_t>(*device.client_device(), kPath);
  if (value) return *value;
  const SdkError error(std::move(value.error()));
  // A device without this resource is an ordinary case and is logged at debug level only. Any
  // other failure is a warning, but both leave the mode unknown and let the connect go on.
  if (error.kind == SdkErrorKind::PathNotFound) {
    log::debug(kManagerTarget, "Telemetry: device_mode resource unavailable at '{}'", kPath);
  } else {
    log::warn(kManagerTarget, "Telemetry: device_mode read failed: {}", error.to_string());
  }
  return std::nullopt;
}

}  // namespace

// Affects registrations made afterwards: a direct connection then declares no node token and
// starts no bridge, even when sharing is asked for. Devices registered earlier keep what they
// started.
void hold_devices_for_one_exchange() { one_exchange_process.store(true, std::memory_order_relaxed); }

// Takes the connect lock of the name itself, so the caller must not hold it. The disconnect path
// takes the same lock, so a registration and a disconnect of one name cannot interleave.
std::expected<Device, SdkError> SdkManager::register_connected_device(std::string_view name,
                                                                      std::shared_ptr<client::ClientDevice> device,
                                                                      bool share, bool attach_only) {
  auto lock = connect_lock(name);
  std::lock_guard guard(*lock);
  // Must come before the new entry goes in: the cleanup removes whatever is stored under the name,
  // whichever device it belongs to.
  cleanup_predecessor_connection(name);

  Device dev = Device::create(device, share);
  {
    std::unique_lock table(devices_mu_);
    devices_.insert_or_assign(std::string(name), dev);
  }

  // Direct connections get a cleanup task and may be shared. Connections through another process's
  // bridge get a watcher instead, and which one depends on attach_only, the protocol and share.
  if (!routes_->through_bridge(*device)) {
    spawn_disconnect_cleanup(name, device);
    if (share && !one_exchange_process.load(std::memory_order_relaxed)) {
      (void)start_sharing_task(name, device);
      if (auto bridge = routes_->start_device_bridge(name, device)) {
        // A displaced bridge is moved out under the lock and shut down after the lock is released,
        // so that its shutdown callback does not run while bridge_mu_ is held.
        std::optional<BridgeTask> previous;
        {
          std::lock_guard bridges(bridge_mu_);
          if (auto it = bridge_shutdowns_.find(name); it != bridge_shutdowns_.end()) {
            previous = std::move(it->second);
            it->second = std::move(*bridge);
          } else {
            bridge_shutdowns_.emplace(std::string(name), std::move(*bridge));
          }
        }
        if (previous && previous->shutdown) previous->shutdown();
      }
    }
  } else if (attach_only || device->zenoh_default_port()) {
    // A hand that speaks Zenoh is held by the process that is its router; its node token is declared there.
    if (share && !attach_only) {
      (void)keep_sharing_task(name, routes_->start_router_node_token(key_safe_serial(device->serial_number()), device));
    }
    spawn_bridge_watcher(name, device);
  } else if (!share) {
    // An attachment that shares nothing watches nothing.
  } else if (device_protocol_name(*device) == "zarn-proto") {
    // The token comes first because the watcher needs this process's place in the queue.
    const std::uint32_t priority = start_sharing_task(name, device);
    if (auto watcher = routes_->start_bridge_watcher(*this, name, device, kBridgeLivenessTimeoutMs, priority)) {
      std::lock_guard watchers(watchers_mu_);
      bridge_watchers_.insert_or_assign(std::string(name), std::move(*watcher));
    }
  } else {
    spawn_bridge_watcher(name, device);
  }

  register_connection_telemetry(name, dev);
  zh2::log_mit_params_readback(name, *device, dev);
  error_codes::start_error_code_log(name, dev);
  telemetry::device_source::start_device_telemetry(dev);
  return dev;
}

std::uint32_t SdkManager::start_sharing_task(std::string_view name,
                                             const std::shared_ptr<client::ClientDevice>& device) {
  return keep_sharing_task(name, routes_->start_node_token(key_safe_serial(device->serial_number())));
}

// Stores the task and returns its priority, or returns 1 when there is no task or it declared no
// token. A first token in the queue also has priority 1 (highest seen 0, plus 1), so the result
// alone does not tell the two cases apart.
std::uint32_t SdkManager::keep_sharing_task(std::string_view name, std::optional<SharingTask> sharing) {
  if (!sharing) return 1;
  if (!sharing->priority) {
    // Without a priority the token was refused or not confirmed in time, so the task is stopped
    // rather than left to declare one that nobody tracks.
    sharing->task.abort();
    return 1;
  }
  const std::uint32_t priority = *sharing->priority;
  std::lock_guard lock(sharing_mu_);
  sharing_tasks_.insert_or_assign(std::string(name), Sharing{std::move(sharing->task), priority});
  return priority;
}

void SdkManager::spawn_bridge_watcher(std::string_view name, const std::shared_ptr<client::ClientDevice>& device) {
  auto watcher = routes_->start_disconnect_watcher(*this, name, device);
  if (!watcher) return;
  std::lock_guard lock(watchers_mu_);
  bridge_watchers_.insert_or_assign(std::string(name), std::move(*watcher));
}

// The event subscription is made on the calling thread, before the task first runs, so a
// disconnect in between still reaches the task. The task refers to this manager, which is why the
// destructor aborts and joins it.
void SdkManager::spawn_disconnect_cleanup(std::string_view name, const std::shared_ptr<client::ClientDevice>& device) {
  auto task =
      rt::spawn(background_, disconnect_cleanup_task(*this, std::string(name), client_->subscribe_events(), device));
  std::lock_guard lock(cleanup_tasks_mu_);
  // Drops the handles of finished tasks at each new connection, so that the list does not grow
  // with every reconnect.
  std::erase_if(cleanup_tasks_, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  cleanup_tasks_.push_back(std::move(task));
}

void SdkManager::register_connection_telemetry(std::string_view name, const Device& device) {
  // Switched off, telemetry costs nothing: no device read for its context and no word about it.
  if (telemetry::env_flag_enabled(telemetry::kDisableSwitch)) return;
  const auto& record = *device.client_device();
  const std::string& sn = record.serial_number();
  ConnectionContext context;
  context.device_type = device.type_code();
  context.side = handedness_from_serial(sn);
  context.firmware_version = record.device_info() ? record.device_info()->firmware_version : std::string();
  context.device_mode = read_device_mode(device);
  // An incomplete context only causes a warning; it is registered and the open is reported all the
  // same.
  if (context.device_type == 0 || context.side.empty() || context.firmware_version.empty()) {
    log::warn(kManagerTarget,
              "Telemetry: 设备 '{}' 的连接上下文不完整 (device_type={}, device_side='{}', firmware_version='{}')，"
              "connect_open 将缺少这些公共字段",
              name, context.device_type, context.side, context.firmware_version);
  }
  // The context goes first, because connect_open passes only the serial number and the fields have
  // to be found through it.
  telemetry_->register_context(sn, context);
  telemetry_->connect_open(sn);
}

}  // namespace zarn::sdk
