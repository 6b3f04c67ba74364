#pragma once
// Who the device is, as its DISCOVER reply tells it.
//
//   auto reply = decode_discover_reply(body);     // the reply body after its 3-byte head
//   DeviceInfo info = device_info_from(*reply);   // info.sn "ZH2K0001", info.firmware_version "2.8.0"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zarn/core/frame.hpp"

namespace zarn::client {

struct DiscoverReply;  // discovery/discover_reply.hpp

// DeserializeError when the body is short or a varint is bad; trailing bytes are ignored.
std::expected<DiscoverReply, core::FrameError> decode_discover_reply(std::span<const std::uint8_t> body);

struct DeviceInfo {
  std::string sn;
  std::string firmware_version;  // "2.8.0"
  std::string model = "zarn-proto";
  std::optional<std::string> ip;  // absent for 0.0.0.0
  std::uint16_t device_type = 0;
  std::uint16_t data_port = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

DeviceInfo device_info_from(const DiscoverReply& reply);

}  // namespace zarn::client
