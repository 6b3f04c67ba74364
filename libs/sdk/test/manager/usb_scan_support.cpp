/*
 * Runs the client's USB scan with a substitute port lister, so that the given pseudo-terminal
 * paths are offered to it as serial ports bearing the device vendor and product ids.
 */
#include "usb_scan_support.hpp"

#include "zarn/client/discovery/serial_probe.hpp"

namespace zarn::sdk::test {

std::vector<client::DiscoveryRecord> usb_scan_of(const std::vector<std::string>& pty_paths) {
  client::UsbScanOptions o;
  // The paths are captured by value, so the lister owns its copy and does not depend on the
  // caller's vector.
  o.list_ports = [pty_paths]() -> std::expected<std::vector<client::SerialPortInfo>, std::string> {
    std::vector<client::SerialPortInfo> ports;
    for (const auto& p : pty_paths) {
      ports.push_back({.name = p,
                       .usb = client::UsbPortProperties{.vendor_id = client::kDeviceUsbVendorId,
                                                        .product_id = client::kDeviceUsbProductId,
                                                        .serial_number = {},
                                                        .manufacturer = {},
                                                        .product = {}}});
    }
    return ports;
  };
  return client::usb_scan(o);
}

}  // namespace zarn::sdk::test
