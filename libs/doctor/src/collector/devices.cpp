/*
 * Collects the host's USB devices and serial ports as facts for the diagnosis. list_usb_devices
 * walks udev and reads each device's sysfs attributes, gathering devices and interfaces separately
 * and joining them at the end. The two collect functions take the lister as a parameter, so any
 * source can stand behind them, and turn its outcome into a Collected value that also names the
 * source. Attributes that are missing become an absent optional, zero or an empty text instead of
 * an error.
 */
#include "zarn/doctor/collector/devices.hpp"

#include <libudev.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <string_view>

namespace zarn::doctor {
namespace {

// One deleter for the three udev handle types, chosen by overload. unique_ptr does not call it for
// a null pointer, so a failed udev_*_new needs no special care.
struct UdevUnref {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <class T>
using UdevHandle = std::unique_ptr<T, UdevUnref>;

// Copies the value, because the text udev returns belongs to the device and goes away with its
// last reference.
std::optional<std::string> sysattr(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Reads an attribute written in hexadecimal without a prefix: "1d6b" becomes 0x1d6b. A missing
// attribute, one without leading hex digits or one too large for T gives 0, as from_chars leaves
// out untouched on failure; callers cannot tell that from a real 0.
template <class T>
T hex_sysattr(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  T out{};
  if (v != nullptr) std::from_chars(v, v + std::char_traits<char>::length(v), out, 16);
  return out;
}

// "1.4.2" (the device path below the root hub): 1, 4, 2. The root hub itself ("0") has no ports.
std::vector<std::uint8_t> port_chain(std::string_view devpath) {
  std::vector<std::uint8_t> out;
  // Without this the root hub would come out as a chain with the single port 0.
  if (devpath == "0") return out;
  // For "1.4.2" start takes the values 0, 2 and 4, then 6, which is past the length 5 and ends the
  // loop. The last part has no dot, so the end of the text stands in for it.
  for (std::size_t start = 0; start <= devpath.size();) {
    auto dot = devpath.find('.', start);
    if (dot == std::string_view::npos) dot = devpath.size();
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(devpath.data() + start, devpath.data() + dot, port);
    // The number is parsed as unsigned and range-checked before it is narrowed: a part such as 300
    // is dropped instead of wrapping to 44. Parts without leading digits are dropped too.
    if (ec == std::errc{} && port <= 255) out.push_back(static_cast<std::uint8_t>(port));
    start = dot + 1;
  }
  return out;
}

// The speed class of the device's "speed" attribute (Mbit/s).
std::optional<std::string> speed_name(const std::optional<std::string>& mbps) {
  // The attribute is compared as text, which spares parsing the fraction in "1.5". A value outside
  // the list yields no speed.
  if (!mbps) return std::nullopt;
  if (*mbps == "1.5") return "low";
  if (*mbps == "12") return "full";
  if (*mbps == "480") return "high";
  if (*mbps == "5000") return "super";
  if (*mbps == "10000" || *mbps == "20000") return "super_plus";
  return std::nullopt;
}

// A missing devpath is read as "0" and so gives an empty port chain. Of the serial number only its
// presence is kept, never the text.
UsbDeviceFact device_fact(udev_device* dev) {
  return UsbDeviceFact{
      .bus_id = sysattr(dev, "busnum").value_or(""),
      .port_chain = port_chain(sysattr(dev, "devpath").value_or("0")),
      .vendor_id = hex_sysattr<std::uint16_t>(dev, "idVendor"),
      .product_id = hex_sysattr<std::uint16_t>(dev, "idProduct"),
      .device_class = hex_sysattr<std::uint8_t>(dev, "bDeviceClass"),
      .device_subclass = hex_sysattr<std::uint8_t>(dev, "bDeviceSubClass"),
      .device_protocol = hex_sysattr<std::uint8_t>(dev, "bDeviceProtocol"),
      .manufacturer = sysattr(dev, "manufacturer"),
      .product = sysattr(dev, "product"),
      .serial_present = sysattr(dev, "serial").has_value(),
      .speed = speed_name(sysattr(dev, "speed")),
  };
}

UsbInterfaceFact interface_fact(udev_device* dev) {
  return UsbInterfaceFact{
      .interface_number = hex_sysattr<std::uint8_t>(dev, "bInterfaceNumber"),
      .interface_class = hex_sysattr<std::uint8_t>(dev, "bInterfaceClass"),
      .subclass = hex_sysattr<std::uint8_t>(dev, "bInterfaceSubClass"),
      .protocol = hex_sysattr<std::uint8_t>(dev, "bInterfaceProtocol"),
      .interface_name = sysattr(dev, "interface"),
  };
}

}  // namespace

std::expected<std::vector<UsbDeviceFact>, UsbListError> list_usb_devices() {
  std::error_code ec;
  // The error_code overload returns false on failure instead of throwing, so a path that cannot be
  // examined counts as absent. The flag true marks the missing subsystem, which
  // collect_usb_devices reports as Unavailable, not Failed.
  if (!std::filesystem::exists("/sys/bus/usb", ec)) {
    return std::unexpected(UsbListError{true, "USB subsystem not found (no /sys/bus/usb)"});
  }
  UdevHandle<udev> u{udev_new()};
  if (!u) return std::unexpected(UsbListError{false, "cannot reach the device manager (udev)"});
  UdevHandle<udev_enumerate> en{udev_enumerate_new(u.get())};
  // The tests run left to right and stop at the first failure, so the filter is set before the
  // scan and neither call sees a null enumerator.
  if (!en || udev_enumerate_add_match_subsystem(en.get(), "usb") < 0 || udev_enumerate_scan_devices(en.get()) < 0) {
    return std::unexpected(UsbListError{false, "cannot enumerate USB devices"});
  }
  // Devices first, in the manager's order; then each interface joins the device it belongs to.
  std::vector<UsbDeviceFact> out;
  // Runs parallel to out: syspaths[i] is the path of out[i]. The two must be extended together, or
  // interfaces would join the wrong device.
  std::vector<std::string> syspaths;
  // Interfaces wait here with their parent's path, so the join does not depend on devices being
  // listed before their interfaces.
  std::vector<std::pair<std::string, UsbInterfaceFact>> interfaces;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
    UdevHandle<udev_device> dev{udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry))};
    // A device can be unplugged between the scan and this lookup; it is then left out and the
    // listing goes on.
    if (!dev) continue;
    const char* devtype = udev_device_get_devtype(dev.get());
    if (devtype == nullptr) continue;
    if (std::string_view(devtype) == "usb_device") {
      out.push_back(device_fact(dev.get()));
      syspaths.emplace_back(udev_device_get_syspath(dev.get()));
    } else if (std::string_view(devtype) == "usb_interface") {
      // The parent is owned by dev: no unref.
      if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
        interfaces.emplace_back(udev_device_get_syspath(parent), interface_fact(dev.get()));
      }
    }
  }
  // An interface whose device did not make it into out matches no path and is dropped.
  for (auto& [parent, fact] : interfaces) {
    for (std::size_t i = 0; i < syspaths.size(); ++i) {
      if (syspaths[i] == parent) out[i].interfaces.push_back(std::move(fact));
    }
  }
  return out;
}

// Success becomes Value, even with no devices; an error becomes Unavailable when the host has no
// USB subsystem and Failed otherwise.
Collected<UsbDeviceFact> collect_usb_devices(const UsbLister& list) {
  auto devices = list();
  if (devices) return {typename Collected<UsbDeviceFact>::Value{std::move(*devices), std::string(kUsbSource)}};
  if (devices.error().no_subsystem) return {typename Collected<UsbDeviceFact>::Unavailable{devices.error().message}};
  return {typename Collected<UsbDeviceFact>::Failed{std::string(kUsbSource), devices.error().message}};
}

Collected<SerialPortFact> collect_serial_ports(const client::SerialPortLister& list) {
  auto ports = list();
  if (!ports) return {Collected<SerialPortFact>::Failed{std::string(kSerialSource), ports.error()}};
  std::vector<SerialPortFact> facts;
  for (const auto& p : *ports) {
    SerialPortFact fact{.port_name = p.name, .port_type = std::string(client::to_string(p.type))};
    // Needs both the type and the USB details. Any other port keeps only its name and type, with
    // the USB fields at their defaults.
    if (p.type == client::SerialPortType::usb && p.usb) {
      fact.vendor_id = p.usb->vendor_id;
      fact.product_id = p.usb->product_id;
      fact.manufacturer = p.usb->manufacturer;
      fact.product = p.usb->product;
      fact.serial_present = p.usb->serial_number.has_value();
    }
    facts.push_back(std::move(fact));
  }
  return {Collected<SerialPortFact>::Value{std::move(facts), std::string(kSerialSource)}};
}

}  // namespace zarn::doctor
