#pragma once
// The USB route of discovery: every serial port of a family device (by USB vendor and product id)
// is opened and sent a DISCOVER request; a port that answers within half a second is a device.
//
//   auto records = usb_scan();                          // the host's ports, one probe after the other
//   UsbScanOptions o;                                   // tests: a port list of their own (a pty)
//   o.list_ports = [&] { return std::vector{SerialPortInfo{pty, UsbPortProperties{0x0483, 0x5A00}}}; };
//   auto found = probe_usb_port("/dev/ttyACM0");       // (serial number, device type) or none

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"

namespace zarn::client {

inline constexpr std::uint16_t kDeviceUsbVendorId = 0x0483;
inline constexpr std::uint16_t kDeviceUsbProductId = 0x5A00;

struct UsbPortProperties {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  friend bool operator==(const UsbPortProperties&, const UsbPortProperties&) = default;
};

// The bus a serial port hangs on.
enum class SerialPortType : std::uint8_t { usb, pci, bluetooth, unknown };
// "usb", "pci", "bluetooth", "unknown".
std::string_view to_string(SerialPortType type);

// One serial port of the host: its path, the bus it hangs on and, for a USB port, the USB properties.
struct SerialPortInfo {
  std::string name;
  std::optional<UsbPortProperties> usb;
  SerialPortType type = SerialPortType::unknown;

  friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

// Lists the host's serial ports, or gives the listing's error text.
using SerialPortLister = std::function<std::expected<std::vector<SerialPortInfo>, std::string>()>;

// The host's serial ports through the device manager (udev), in its order.
std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports();

// The USB ports with this vendor and product id, as serial_port_record with the port's USB serial
// number. A "/dev/tty.X" port is left out when a "/dev/cu.X" port is listed too. A failed listing
// gives no ports.
std::vector<DiscoveryRecord> list_usb_ports(std::uint16_t vendor_id, std::uint16_t product_id,
                                            const SerialPortLister& list_ports = list_serial_ports);
std::vector<DiscoveryRecord> list_device_ports(const SerialPortLister& list_ports = list_serial_ports);

// The USB serial-number property of the listed USB port named exactly path; none when the listing
// fails, no port has that name, it is not USB or has no serial number.
std::optional<std::string> usb_serial_number_of_port(const std::string& path,
                                                     const SerialPortLister& list_ports = list_serial_ports);

// A serial port opened for blocking use (the probe runs on a plain thread, never a runtime worker).
class SerialPort {
 public:
  explicit SerialPort(int fd) : fd_(fd) {}
  SerialPort(SerialPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SerialPort& operator=(SerialPort&&) = delete;
  SerialPort(const SerialPort&) = delete;
  ~SerialPort();  // closes the port, leaving it openable for its next owner

  // Every byte, then waits until they have been sent.
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> bytes);
  // One read of at most buffer.size() bytes: the count, 0 when nothing came within timeout.
  std::expected<std::size_t, TransportError> read_timeout(std::span<std::uint8_t> buffer,
                                                          std::chrono::milliseconds timeout);

 private:
  int fd_;
};

struct OpenedSerialPort {
  SerialPort port;
  DiscoveryRecord record;  // serial_port_record of the path and its USB serial number
};

// Opens the port at 115200 baud, 8N1, raw, held exclusively; Io with the system's text on failure.
// `timeout` is the port's default read time-out.
std::expected<OpenedSerialPort, TransportError> open_serial_port(const std::string& path,
                                                                 std::chrono::milliseconds timeout);

struct ProbeOptions {
  std::chrono::milliseconds open_timeout{500};
  std::chrono::milliseconds answer_window{500};  // counted from just after the request is written
  std::chrono::milliseconds read_timeout{50};    // one read of up to 256 bytes
};

// Sends the DISCOVER request on the port and waits for a status-0 reply: its serial number and
// device type, or none (port not openable, no valid reply in time, a read error).
std::optional<std::pair<std::string, DeviceType>> probe_usb_port(const std::string& path, const ProbeOptions& options = {});

struct UsbScanOptions {
  SerialPortLister list_ports = list_serial_ports;
  ProbeOptions probe;
};

// Probes every device port in listing order; the ports that answer become records with the reply's
// serial number and device type.
std::vector<DiscoveryRecord> usb_scan(const UsbScanOptions& options = {});

}  // namespace zarn::client
