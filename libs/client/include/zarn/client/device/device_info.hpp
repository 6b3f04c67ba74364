#pragma once
// Who the device is, as its DISCOVER reply tells it.
//
//   auto reply = decode_discover_reply(body);     // the reply body after its 3-byte head
//   DeviceInfo info = device_info_from(*reply);   // info.sn "ZH2K0001", info.firmware_version "2.8.0"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zarn/core/frame.hpp"

namespace zarn::client {

// The body of a DISCOVER reply: postcard, u16 as varints, the byte arrays raw.
struct DiscoverReply {
  std::uint16_t device_type = 0;
  std::array<std::uint8_t, 3> firmware_version{};
  std::uint16_t data_port = 0;
  std::array<std::uint8_t, 16> sn{};  // UTF-8, padded with NUL bytes
  std::array<std::uint8_t, 4> ip{};   // first octet first

  friend bool operator==(const DiscoverReply&, const DiscoverReply&) = default;
};

// DeserializeError when the body is short or a varint is bad; trailing bytes are ignored.
std::expected<DiscoverReply, core::FrameError> decode_discover_reply(std::span<const std::uint8_t> body);

// The serial-number bytes as text: invalid UTF-8 replaced by U+FFFD, trailing NULs removed.
std::string serial_number_text(std::span<const std::uint8_t> sn);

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
