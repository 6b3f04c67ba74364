// The host's serial ports with their USB properties, through udev.

#include <libudev.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/serial_probe.hpp"
#include "udev_ptr.hpp"

namespace zarn::client {
namespace {

std::optional<std::string> attribute(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::uint16_t> hex_attribute(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  if (!v) return std::nullopt;
  const std::string_view text(v);
  std::uint16_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  if (ec != std::errc{} || text.empty()) return std::nullopt;
  return out;
}

constexpr std::string_view kCuPrefix = "/dev/cu.";
constexpr std::string_view kTtyPrefix = "/dev/tty.";

// The first ancestor on a bus that names the port's type; the parent is owned by dev.
SerialPortType port_type(udev_device* dev) {
  for (udev_device* p = udev_device_get_parent(dev); p != nullptr; p = udev_device_get_parent(p)) {
    const char* subsystem = udev_device_get_subsystem(p);
    if (subsystem == nullptr) continue;
    const std::string_view s(subsystem);
    if (s == "usb" || s == "usb-serial") return SerialPortType::usb;
    if (s == "pci") return SerialPortType::pci;
    if (s == "bluetooth") return SerialPortType::bluetooth;
  }
  return SerialPortType::unknown;
}

}  // namespace

std::string_view to_string(SerialPortType type) {
  switch (type) {
    case SerialPortType::usb: return "usb";
    case SerialPortType::pci: return "pci";
    case SerialPortType::bluetooth: return "bluetooth";
    case SerialPortType::unknown: return "unknown";
  }
  return "unknown";
}

std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports() {
  UdevPtr<udev, udev_unref> u{udev_new()};
  if (!u.p) return std::unexpected(std::string("cannot reach the device manager (udev)"));
  UdevPtr<udev_enumerate, udev_enumerate_unref> en{udev_enumerate_new(u.p)};
  if (!en.p || udev_enumerate_add_match_subsystem(en.p, "tty") < 0 || udev_enumerate_scan_devices(en.p) < 0) {
    return std::unexpected(std::string("cannot enumerate serial ports"));
  }
  std::vector<SerialPortInfo> out;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.p)) {
    UdevPtr<udev_device, udev_device_unref> dev{udev_device_new_from_syspath(u.p, udev_list_entry_get_name(entry))};
    if (!dev.p) continue;
    const char* node = udev_device_get_devnode(dev.p);
    // Virtual terminals have no parent device: they are no serial ports.
    if (!node || !udev_device_get_parent(dev.p)) continue;
    SerialPortInfo port{node, std::nullopt, port_type(dev.p)};
    // The parent is owned by dev: no unref.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.p, "usb", "usb_device")) {
      auto vid = hex_attribute(usb, "idVendor");
      auto pid = hex_attribute(usb, "idProduct");
      if (vid && pid) {
        port.usb = UsbPortProperties{*vid, *pid, attribute(usb, "serial"), attribute(usb, "manufacturer"),
                                     attribute(usb, "product")};
      }
    }
    out.push_back(std::move(port));
  }
  return out;
}

std::vector<DiscoveryRecord> list_usb_ports(std::uint16_t vendor_id, std::uint16_t product_id,
                                            const SerialPortLister& list_ports) {
  auto ports = list_ports();
  if (!ports) return {};
  // A device listed as both "/dev/tty.X" and "/dev/cu.X" is probed once, through its cu. port.
  std::vector<std::string_view> cu_suffixes;
  for (const auto& p : *ports) {
    if (std::string_view(p.name).starts_with(kCuPrefix)) cu_suffixes.push_back(std::string_view(p.name).substr(kCuPrefix.size()));
  }
  const auto paired = [&](std::string_view name) {
    return name.starts_with(kTtyPrefix) &&
           std::find(cu_suffixes.begin(), cu_suffixes.end(), name.substr(kTtyPrefix.size())) != cu_suffixes.end();
  };
  std::vector<DiscoveryRecord> out;
  for (const auto& p : *ports) {
    if (paired(p.name) || !p.usb || p.usb->vendor_id != vendor_id || p.usb->product_id != product_id) continue;
    out.push_back(serial_port_record(p.name, p.usb->serial_number));
  }
  return out;
}

std::vector<DiscoveryRecord> list_device_ports(const SerialPortLister& list_ports) {
  return list_usb_ports(kDeviceUsbVendorId, kDeviceUsbProductId, list_ports);
}

std::optional<std::string> usb_serial_number_of_port(const std::string& path, const SerialPortLister& list_ports) {
  auto ports = list_ports();
  if (!ports) return std::nullopt;
  for (const auto& p : *ports) {
    if (p.name == path) return p.usb ? p.usb->serial_number : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zarn::client
