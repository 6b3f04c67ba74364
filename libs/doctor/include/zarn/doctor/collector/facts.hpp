#pragma once
// The host facts the collectors gather: the records of the host snapshot (whose JSON form the support bundle
// fixes) and the inputs of the environment checks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/doctor/collector/software_probe.hpp"

namespace zarn::doctor {

struct SystemFacts {
  std::optional<std::string> os_name = {};
  std::optional<std::string> os_version = {};
  std::optional<std::string> kernel_version = {};
  std::string architecture = {};
  std::optional<std::string> cpu_model = {};
  std::optional<std::uint64_t> physical_core_count = {};
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> host_name = {};
  std::optional<std::string> machine_id = {};
};

// One network interface; addresses as "{address}/{prefix length}", in the system's order.
struct NetFact {
  std::string interface = {};
  std::string mac_address = {};
  std::vector<std::string> addresses = {};
  std::uint64_t received_bytes = 0;
  std::uint64_t transmitted_bytes = 0;
  std::uint64_t mtu = 0;
};

struct UsbInterfaceFact {
  std::uint8_t interface_number = 0;
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<std::string> interface_name = {};
};

// One USB device; its serial number itself is never recorded.
struct UsbDeviceFact {
  std::string bus_id = {};
  std::vector<std::uint8_t> port_chain = {};
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::optional<std::string> manufacturer = {};
  std::optional<std::string> product = {};
  bool serial_present = false;
  std::optional<std::string> speed = {};
  std::vector<UsbInterfaceFact> interfaces = {};
};

// One serial port: "usb", "pci", "bluetooth" or "unknown"; the USB fields only for a USB port.
struct SerialPortFact {
  std::string port_name = {};
  std::string port_type = {};
  std::optional<std::uint16_t> vendor_id = {};
  std::optional<std::uint16_t> product_id = {};
  std::optional<std::string> manufacturer = {};
  std::optional<std::string> product = {};
  bool serial_present = false;
};

// One piece of software as the snapshot keeps it: software "cli", "sdk" or "verude"; version when installed,
// reason otherwise.
struct SoftwareVersion {
  std::string software = {};
  SoftwareState state = SoftwareState::not_installed;
  std::string version = {};
  std::string reason = {};
  std::optional<std::string> latest = {};
  std::optional<std::string> commit = {};
};
SoftwareVersion software_version(const SoftwareProbe& probe);

// A list as collected: the list and the facility that gave it, or why it does not exist on this host, or why
// reading it failed.
template <class T>
struct Collected {
  struct Value {
    std::vector<T> items;
    std::string source;
  };
  struct Unavailable {
    std::string reason;
  };
  struct Failed {
    std::string source;
    std::string error;
  };
  std::variant<Value, Unavailable, Failed> state;

  const Value* collected() const { return std::get_if<Value>(&state); }
  const Unavailable* unavailable() const { return std::get_if<Unavailable>(&state); }
  const Failed* failed() const { return std::get_if<Failed>(&state); }
};

struct CollectionFailure {
  std::string source = {};
  std::string error = {};
};

// The source names, in their order.
inline constexpr std::string_view kSnapshotSources[] = {"system",       "networks",    "usb_devices", "serial_ports",
                                                        "cli_version", "sdk_version", "verude_version"};

struct CollectionMetadata {
  std::string schema_version = "2";
  std::chrono::system_clock::time_point collected_at = {};
  bool redacted = false;
  std::vector<std::string> sources = {};
  std::vector<CollectionFailure> failures = {};
};

struct HostSnapshot {
  CollectionMetadata metadata = {};
  SystemFacts system = {};
  std::vector<NetFact> networks = {};
  Collected<UsbDeviceFact> usb_devices = {};
  Collected<SerialPortFact> serial_ports = {};
  SoftwareVersion cli_version = {};
  SoftwareVersion sdk_version = {};
  SoftwareVersion verude_version = {};
};

}  // namespace zarn::doctor
