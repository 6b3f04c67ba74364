#pragma once
// One connected device: the backend that reaches it, the names it is known by, how it was reached, what it
// said about itself and its capability table. Shared by reference between the manager, the SDK and every
// open stream; never copied. Everything but the table, the two guards and the native session's state is
// fixed at construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/client/backend/device_backend.hpp"
#include "zarn/client/capability/model.hpp"
#include "zarn/client/device/device_info.hpp"
#include "zarn/client/manager/connection_event.hpp"
#include "zarn/client/manager/operation_lock.hpp"
#include "zarn/client/request_builders.hpp"

namespace zarn::client {

class ClientDevice {
 public:
  struct Parts {
    DeviceBackend backend;
    std::string alias;
    std::string serial_number;
    DeviceEndpoint endpoint;
    std::optional<DeviceInfo> device_info;
    DeviceCapability capability;
    bool zenoh_default_port = false;
    std::optional<std::string> requested_address = {};  // set when the caller connected by address
  };

  explicit ClientDevice(Parts parts);
  ClientDevice(const ClientDevice&) = delete;
  ClientDevice& operator=(const ClientDevice&) = delete;

  DeviceBackend& backend() { return backend_; }
  const DeviceBackend& backend() const { return backend_; }
  const std::string& alias() const { return alias_; }
  const std::string& serial_number() const { return serial_number_; }
  const DeviceEndpoint& endpoint() const { return endpoint_; }
  const std::optional<DeviceInfo>& device_info() const { return device_info_; }
  bool zenoh_default_port() const { return zenoh_default_port_; }
  // The address the caller asked for when it connected by address (not through discovery): where the device is
  // to be looked for again after it restarts, since a broadcast scan may not reach it.
  const std::optional<std::string>& requested_address() const { return requested_address_; }

  // The table as it is now (a copy, taken under the read lock).
  DeviceCapability capability() const;
  // Runs `f` on the table under the read lock: for look-ups that copy one row. `f` must not ask the device.
  template <class F>
  auto with_capability(F&& f) const {
    std::shared_lock lock(capability_mu_);
    return std::invoke(std::forward<F>(f), std::as_const(capability_));
  }
  // Runs `f` on the table under the write lock: for storing a cache. `f` must not ask the device.
  template <class F>
  auto update_capability(F&& f) {
    std::unique_lock lock(capability_mu_);
    return std::invoke(std::forward<F>(f), capability_);
  }
  // Swaps in a whole new table under the write lock.
  void replace_capability(DeviceCapability table);

  // Each capability request takes the current value (from 1) and advances it.
  RequestCounter& request_counter() { return request_counter_; }

  // Held by the SDK while a firmware upgrade or a tactile calibration runs; free after every connect.
  const OperationLock& upgrade_guard() const { return upgrade_guard_; }
  const OperationLock& tactile_calibration_guard() const { return tactile_calibration_guard_; }

 private:
  DeviceBackend backend_;
  std::string alias_;
  std::string serial_number_;
  DeviceEndpoint endpoint_;
  std::optional<DeviceInfo> device_info_;
  mutable std::shared_mutex capability_mu_;
  DeviceCapability capability_;
  OperationLock upgrade_guard_;
  OperationLock tactile_calibration_guard_;
  RequestCounter request_counter_{1};
  bool zenoh_default_port_ = false;
  std::optional<std::string> requested_address_;
};

}  // namespace zarn::client
