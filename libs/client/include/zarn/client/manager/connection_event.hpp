#pragma once
// How a device is reached, and what the connection manager announces about its devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"

namespace zarn::client {

// How a device is reached: Usb 0, Udp 1, Zenoh 2, CppNative 3 (the transport kind of discovery records).
using DeviceTransport = TransportKind;
std::string_view to_string(DeviceTransport t);  // "Usb", "Udp", "Zenoh", "CppNative"

// Where a device is: a serial device path (USB), "ip:port" (UDP) or "zenoh://<key-safe serial>" (Zenoh).
struct DeviceEndpoint {
  std::string address;
  std::optional<std::string> sn;
  std::optional<std::string> ip;
  DeviceTransport transport = DeviceTransport::Udp;
  std::uint8_t flag = 0;  // the caller's, carried unchanged; 0 when the manager builds the endpoint

  friend bool operator==(const DeviceEndpoint&, const DeviceEndpoint&) = default;
};

struct ConnectionEvent {
  enum class Kind : std::uint8_t { Connected, Disconnected };
  Kind kind = Kind::Connected;
  DeviceTransport transport = DeviceTransport::Udp;             // Connected
  DisconnectReason reason = DisconnectReason::UserInitiated;  // Disconnected
  std::string alias;
  std::string serial_number;

  static ConnectionEvent connected(DeviceTransport transport, std::string alias, std::string serial_number) {
    return {Kind::Connected, transport, DisconnectReason::UserInitiated, std::move(alias), std::move(serial_number)};
  }
  static ConnectionEvent disconnected(DisconnectReason reason, std::string alias, std::string serial_number) {
    return {Kind::Disconnected, DeviceTransport::Udp, reason, std::move(alias), std::move(serial_number)};
  }

  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

// "Connected { transport: Udp, alias: \"left\", sn: \"ZH2K0001\" }", "Disconnected { reason: ..., ... }".
std::string debug(const ConnectionEvent& e);

}  // namespace zarn::client
