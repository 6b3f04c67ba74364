#include "zarn/client/manager/connection_event.hpp"

#include <fmt/format.h>

namespace zarn::client {

std::string_view to_string(DeviceTransport t) {
  switch (t) {
    case DeviceTransport::Usb: return "Usb";
    case DeviceTransport::Udp: return "Udp";
    case DeviceTransport::Zenoh: return "Zenoh";
    case DeviceTransport::CppNative: return "CppNative";
  }
  return "Unknown";
}

std::string debug(const ConnectionEvent& e) {
  if (e.kind == ConnectionEvent::Kind::Connected) {
    return fmt::format("Connected {{ transport: {}, alias: \"{}\", sn: \"{}\" }}", to_string(e.transport), e.alias,
                       e.serial_number);
  }
  return fmt::format("Disconnected {{ reason: {}, alias: \"{}\", sn: \"{}\" }}", debug_name(e.reason), e.alias,
                     e.serial_number);
}

}  // namespace zarn::client
