#pragma once
// The host's USB devices and serial ports through udev, as collected lists.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "zarn/client/discovery/serial_probe.hpp"
#include "zarn/doctor/collector/facts.hpp"

namespace zarn::doctor {

inline constexpr std::string_view kUsbSource = "libudev usb_device enumeration";
inline constexpr std::string_view kSerialSource = "libudev tty enumeration";

// Why the USB devices could not be listed: the host has no USB subsystem at all, or the listing failed.
struct UsbListError {
  bool no_subsystem = false;
  std::string message;
};
using UsbLister = std::function<std::expected<std::vector<UsbDeviceFact>, UsbListError>()>;

// The USB devices of the device manager (udev), with their interfaces; no /sys/bus/usb: no subsystem.
std::expected<std::vector<UsbDeviceFact>, UsbListError> list_usb_devices();

// Collected, unavailable (no USB subsystem) or failed.
Collected<UsbDeviceFact> collect_usb_devices(const UsbLister& list = list_usb_devices);
// Collected or failed, never unavailable; no ports: an empty list.
Collected<SerialPortFact> collect_serial_ports(const client::SerialPortLister& list = client::list_serial_ports);

}  // namespace zarn::doctor
