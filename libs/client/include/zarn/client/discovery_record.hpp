#pragma once
// The device and link record of the client: discovery makes one per device found, every transport
// keeps one as its link record, and a connection takes one as its target.

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::client {

enum class TransportKind : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, CppNative = 3 };

enum class DeviceType : std::uint8_t { Unknown = 0, Zg1Glove = 1, Zh2Hand = 2, Zh1Hand = 3 };

struct DiscoveryRecord {
  std::string address;                  // serial port path, "IP:port", or "zenoh://" + serial number
  std::optional<std::string> sn;        // the serial number
  std::optional<std::string> local_ip;  // the local IPv4 interface a UDP reply came through
  TransportKind transport = TransportKind::Usb;
  DeviceType device_type = DeviceType::Unknown;  // Unknown until identified

  friend bool operator==(const DiscoveryRecord&, const DiscoveryRecord&) = default;
};

}  // namespace zarn::client
