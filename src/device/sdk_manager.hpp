#pragma once
// The front end's device manager served by the SDK manager: scans, connects and disconnects go to the
// process-wide `sdk::SdkManager` (or the one a test gives).
//
//   auto& manager = device::sdk_device_manager();
//   auto dev = device::connect_with_spinner({manager, mode}, args.target, "cli");
//   const sdk::Device* sdk = (*dev)->sdk();         // the SDK handle of a connected device

#include "device/manager.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::cli::device {

// A device connected through the SDK manager.
class SdkConnectedDevice final : public ConnectedDevice {
 public:
  explicit SdkConnectedDevice(sdk::Device device) : device_(std::move(device)) {}
  std::string serial_number() const override { return device_.client_device()->serial_number(); }
  std::uint8_t device_type_code() const override { return device_.type_code(); }
  const sdk::Device* sdk() const override { return &device_; }

 private:
  sdk::Device device_;
};

class SdkDeviceManager final : public DeviceManager {
 public:
  explicit SdkDeviceManager(sdk::SdkManager& manager) : manager_(manager) {}

  std::expected<std::vector<ScannedDevice>, sdk::SdkError> aggregate_scan() override;
  std::expected<DeviceHandle, sdk::SdkError> connect_target(const ConnectTarget& target, std::string_view name,
                                                            const std::optional<ConnectOptions>& options) override;
  // By the name the device was registered under.
  std::expected<void, sdk::SdkError> disconnect_device(const DeviceHandle& device) override;
  std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view name) override;

  sdk::SdkManager& sdk_manager() const { return manager_; }

 private:
  sdk::SdkManager& manager_;
};

// Over sdk::SdkManager::instance(), created on first use.
SdkDeviceManager& sdk_device_manager();
// The same once some command has used it; null before (nothing to clean up).
SdkDeviceManager* sdk_device_manager_in_use();

sdk::ConnectTarget to_sdk(const ConnectTarget& target);
sdk::SdkConnectOptions to_sdk(const ConnectOptions& options);

}  // namespace zarn::cli::device
