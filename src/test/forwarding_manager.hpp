#pragma once
// A device manager that hands every call to another one; a test overrides the call it wants to change.

#include "device/manager.hpp"

namespace zarn::cli::test {

class ForwardingManager : public device::DeviceManager {
 public:
  explicit ForwardingManager(device::DeviceManager& inner) : inner_(inner) {}
  std::expected<std::vector<device::ScannedDevice>, sdk::SdkError> aggregate_scan() override {
    return inner_.aggregate_scan();
  }
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(
      const device::ConnectTarget& target, std::string_view name,
      const std::optional<device::ConnectOptions>& options) override {
    return inner_.connect_target(target, name, options);
  }
  std::expected<void, sdk::SdkError> disconnect_device(const device::DeviceHandle& device) override {
    return inner_.disconnect_device(device);
  }
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view name) override {
    return inner_.disconnect_by_name(name);
  }

 protected:
  device::DeviceManager& inner_;
};

}  // namespace zarn::cli::test
