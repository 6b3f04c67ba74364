#pragma once
// What device selection and the device session need of the SDK's device manager: one aggregate scan, a
// connect by target, and the two disconnects. The SDK manager serves it (device/sdk_manager.hpp); tests serve
// it with a fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "zarn/client/discovery_record.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"
#include "zarn/sdk/manager/target.hpp"

namespace zarn::sdk {
class Device;
}

namespace zarn::cli::device {

// The SDK's record of one discovered device, as the front end reads it.
struct ScannedDevice {
  std::string sn = {};
  std::string address = {};
  std::optional<std::string> usb_port = {};
  std::optional<std::string> ip = {};
  client::TransportKind transport = client::TransportKind::Usb;
};

// The USB port is the address of a USB record, the IP the address of a UDP or Zenoh record; a record without a
// serial number has an empty one.
ScannedDevice scanned_device(const client::DiscoveryRecord& record);

// Which device a connect asks for.
struct ConnectTarget {
  enum class Kind : std::uint8_t { Sn, Address, Handedness };
  Kind kind = Kind::Sn;
  std::string text = {};  // the serial number or the address
  sdk::Handedness handedness = sdk::Handedness::Left;

  static ConnectTarget by_sn(std::string sn) { return {.kind = Kind::Sn, .text = std::move(sn)}; }
  static ConnectTarget by_address(std::string a) { return {.kind = Kind::Address, .text = std::move(a)}; }
  static ConnectTarget by_handedness(sdk::Handedness h) { return {.kind = Kind::Handedness, .text = {}, .handedness = h}; }
  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// The SDK manager's connection options (their defaults live there), with the front end's two presets.
struct ConnectOptions : sdk::SdkConnectOptions {
  // For the commands that need the device to themselves.
  static ConnectOptions exclusive() {
    ConnectOptions o;
    o.share_via_zenoh = false;
    o.access_role = 1;
    return o;
  }
  // Only attach to a device that another process shares; never open it.
  static ConnectOptions attach() {
    ConnectOptions o;
    o.attach_only = true;
    o.access_role = 2;
    return o;
  }
  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

// A connected device. Dropping the last handle runs the SDK's device clean-up, which may block.
class ConnectedDevice {
 public:
  virtual ~ConnectedDevice() = default;
  virtual std::string serial_number() const = 0;
  // 0 unknown, 1 glove ZG1, 2 hand ZH2, 3 hand ZH1.
  virtual std::uint8_t device_type_code() const = 0;
  // The SDK's handle, for reads, writes and streams; null for a device that has none (test fakes).
  virtual const sdk::Device* sdk() const { return nullptr; }
};
using DeviceHandle = std::shared_ptr<ConnectedDevice>;

// One scan over every discovery source; `devices` needs nothing more.
class DeviceScanner {
 public:
  virtual ~DeviceScanner() = default;
  // In discovery order.
  virtual std::expected<std::vector<ScannedDevice>, sdk::SdkError> aggregate_scan() = 0;
};

class DeviceManager : public DeviceScanner {
 public:
  // Registers the connection under `name` (the client label).
  virtual std::expected<DeviceHandle, sdk::SdkError> connect_target(const ConnectTarget& target, std::string_view name,
                                                                    const std::optional<ConnectOptions>& options) = 0;
  virtual std::expected<void, sdk::SdkError> disconnect_device(const DeviceHandle& device) = 0;
  virtual std::expected<void, sdk::SdkError> disconnect_by_name(std::string_view name) = 0;
};

// The SDK error as a front-end error: its display text; the device's own answer is a device fault.
inline Error sdk_error(const sdk::SdkError& e) {
  if (e.kind == sdk::SdkErrorKind::DeviceFault) return Error(DeviceFault{e.to_string()});
  return Error(e.to_string());
}

}  // namespace zarn::cli::device
