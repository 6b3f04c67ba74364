#pragma once
// The DISCOVER request every discovery route sends, and the reply body a device answers with.
//
//   auto frame = build_discover_frame(0);          // the 22-byte serial probe, seq 1
//   if (auto r = parse_discover_reply(bytes))      // a status-0 DISCOVER_RESP, CRC checked
//     r->sn, r->address ("192.168.1.40:8888" or none), r->device_type

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/client/discovery_record.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::client {

// The body after the 3-byte reply head (25 to 29 bytes in postcard form).
struct DiscoverReply {
  std::uint16_t device_type = 0;
  std::array<std::uint8_t, 3> firmware_version{};  // major, minor, patch
  std::uint16_t data_port = 0;                      // 0: the device has no network address
  std::array<std::uint8_t, 16> sn{};                // UTF-8, NUL padded
  std::array<std::uint8_t, 4> ip{};                 // first octet first

  friend bool operator==(const DiscoverReply&, const DiscoverReply&) = default;
};

void write_postcard(core::PostcardWriter& w, const DiscoverReply& r);
bool read_postcard(core::PostcardReader& r, DiscoverReply& reply);

// A reply as discovery reads it.
struct DecodedDiscoverReply {
  std::string sn;                      // invalid UTF-8 replaced, trailing NULs removed
  std::optional<std::string> address;  // "a.b.c.d:data_port"; none when data_port is 0
  std::uint16_t device_type = 0;       // as sent (see device_type_of)
  std::array<std::uint8_t, 3> firmware_version{};

  friend bool operator==(const DecodedDiscoverReply&, const DecodedDiscoverReply&) = default;
};

// The encoded DISCOVER request with seq 1 asking for replies to reply_port; none when it cannot be built.
std::optional<std::vector<std::uint8_t>> build_discover_frame(std::uint16_t reply_port);

// A whole DISCOVER_RESP frame with status 0 and a readable body; none for anything else.
std::optional<DecodedDiscoverReply> parse_discover_reply(std::span<const std::uint8_t> frame);

// The reply's device type code as a DeviceType: codes above 3 are Unknown.
DeviceType device_type_of(std::uint16_t code);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The serial-number bytes as text: invalid UTF-8 replaced by U+FFFD, trailing NULs removed.
std::string serial_number_text(std::span<const std::uint8_t> sn);

}  // namespace zarn::client
