#pragma once
// What the SDK manager does through the publish/subscribe layer: attaching to a device that another process
// shares, sharing a device this process holds (the node token and the device bridge), and the watchers of a
// connection through another process's bridge. The manager calls these at the points its connect and
// registration name. By default they are `zenoh_shared_routes` (zenoh_shared_routes.hpp); with
// `unavailable_shared_routes` an attach fails, sharing starts nothing and no connection goes through a bridge.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::sdk {

class SdkManager;

// `connect_zenoh` of the client: alias, serial number, optional address, role (0 default, 2 attach), optional
// endpoint and the final flag, on the manager's client (null: the process-wide one).
struct ZenohConnectRequest {
  std::string alias;
  std::string sn;
  std::optional<std::string> address;
  std::uint8_t role = 0;
  std::optional<std::string> endpoint;
  bool final_flag = false;
  client::DeviceManager* client = nullptr;
};

// The node-token task of a shared device and the priority it declared (none: it could not).
struct SharingTask {
  rt::JoinHandle<void> task;
  std::optional<std::uint32_t> priority;
};

// The device bridge's task and the signal that asks it to end.
struct BridgeTask {
  std::function<void()> shutdown;
  rt::JoinHandle<void> task;
};

class SharedDeviceRoutes {
 public:
  virtual ~SharedDeviceRoutes() = default;

  virtual std::expected<std::shared_ptr<client::ClientDevice>, client::ClientError> connect_zenoh(
      const ZenohConnectRequest& request) = 0;
  // The record reaches its device through another process's bridge.
  virtual bool through_bridge(const client::ClientDevice& device) const = 0;
  // Whether any process shares the device (its "@alive" token answers on this process's session): without one,
  // the fallback through a shared session cannot reach it. Routes that cannot tell say yes.
  virtual bool holder_token_seen(std::string_view key_safe_sn) { return !key_safe_sn.empty(); }
  // A holder whose token is seen but whose bridge does not answer a read within the open bound: what was seen
  // (the token, the holder's zid and where this process links with it), said instead of trying the fallback.
  // None when the bridge answers, or when the route cannot tell.
  virtual std::optional<std::string> unreachable_holder(std::string_view key_safe_sn) {
    (void)key_safe_sn;
    return std::nullopt;
  }
  // The key-safe serial number of the Zenoh device answering at `address` (a short direct open of its own
  // endpoint); none when nothing answers there as one.
  virtual std::optional<std::string> zenoh_serial_at(std::string_view address) {
    (void)address;
    return std::nullopt;
  }
  // Declares this process's node token for the device, waiting at most 5 s for its priority.
  virtual std::optional<SharingTask> start_node_token(std::string_view key_safe_sn) = 0;
  // The same on the device's own router, for a process that holds a device speaking the layer itself (other
  // processes attach to that router, not to the process-wide session); none where this process is no router.
  virtual std::optional<SharingTask> start_router_node_token(std::string_view key_safe_sn,
                                                             const std::shared_ptr<client::ClientDevice>& device) {
    (void)key_safe_sn;
    (void)device;
    return std::nullopt;
  }
  virtual std::optional<BridgeTask> start_device_bridge(std::string_view name,
                                                        const std::shared_ptr<client::ClientDevice>& device) = 0;
  // The watcher that takes the device over when its holder goes away.
  virtual std::optional<rt::JoinHandle<void>> start_bridge_watcher(SdkManager& manager, std::string_view name,
                                                                   const std::shared_ptr<client::ClientDevice>& device,
                                                                   std::uint64_t liveness_timeout_ms,
                                                                   std::uint32_t priority) = 0;
  // The watcher that only drops the connection when the bridge stays away.
  virtual std::optional<rt::JoinHandle<void>> start_disconnect_watcher(
      SdkManager& manager, std::string_view name, const std::shared_ptr<client::ClientDevice>& device) = 0;
};

std::shared_ptr<SharedDeviceRoutes> unavailable_shared_routes();

}  // namespace zarn::sdk
