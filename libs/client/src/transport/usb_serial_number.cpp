#include <libudev.h>

#include "zarn/client/transport/usb_transport.hpp"
#include "udev_ptr.hpp"

namespace zarn::client {

std::optional<std::string> usb_serial_number(const std::string& path) {
  UdevPtr<udev, udev_unref> u{udev_new()};
  if (!u.p) return std::nullopt;
  UdevPtr<udev_enumerate, udev_enumerate_unref> en{udev_enumerate_new(u.p)};
  if (!en.p || udev_enumerate_add_match_subsystem(en.p, "tty") < 0 || udev_enumerate_scan_devices(en.p) < 0) {
    return std::nullopt;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.p)) {
    UdevPtr<udev_device, udev_device_unref> dev{udev_device_new_from_syspath(u.p, udev_list_entry_get_name(entry))};
    if (!dev.p) continue;
    const char* node = udev_device_get_devnode(dev.p);
    if (!node || path != node) continue;
    // The parent is owned by dev: no unref.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.p, "usb", "usb_device");
    if (!usb) return std::nullopt;
    const char* sn = udev_device_get_sysattr_value(usb, "serial");
    if (!sn) return std::nullopt;
    return std::string(sn);
  }
  return std::nullopt;
}

}  // namespace zarn::client
