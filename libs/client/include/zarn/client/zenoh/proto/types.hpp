#pragma once
// Values that several messages carry: node identifiers, timestamps, encodings, source information
// and wire expressions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zarn/client/zenoh/proto/zint.hpp"

namespace zarn::client::zenoh::proto {

inline constexpr std::uint8_t kProtocolVersion = 0x09;

enum class WhatAmI : std::uint8_t { Router = 0, Peer = 1, Client = 2 };

// A node's identifier: 1 to 16 bytes.
struct Zid {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 16;
  View view() const { return {bytes.data(), size}; }
  static Zid of(View v) {
    Zid z;
    z.size = static_cast<std::uint8_t>(v.size() > 16 ? 16 : v.size());
    std::copy_n(v.begin(), z.size, z.bytes.begin());
    return z;
  }
  friend bool operator==(const Zid& a, const Zid& b) { return a.view() == b.view(); }
};

struct Timestamp {
  std::uint64_t time = 0;  // NTP64
  Zid id;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Encoding {
  std::uint32_t id = 0;  // 31 bits on the wire
  std::optional<View> schema;
  friend bool operator==(const Encoding&, const Encoding&) = default;
};

struct SourceInfo {
  Zid zid;
  std::uint32_t eid = 0;
  std::uint32_t sn = 0;
  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct EntityGlobalId {
  Zid zid;
  std::uint32_t eid = 0;
  friend bool operator==(const EntityGlobalId&, const EntityGlobalId&) = default;
};

// A key expression on the wire: a numeric scope (0 for none) that one side declared, and a suffix.
// sender_mapping: the scope is one the sender declared (else one the receiver declared).
struct WireExpr {
  std::uint16_t scope = 0;
  std::optional<std::string_view> suffix;
  bool sender_mapping = false;
  friend bool operator==(const WireExpr&, const WireExpr&) = default;
};

// Extensions: a header byte |Z|ENC|M|ID| then nothing, an integer, or a length and bytes.
namespace ext {
inline constexpr std::uint8_t kMore = 0x80;
inline constexpr std::uint8_t kMandatory = 0x10;
inline constexpr std::uint8_t kUnit = 0x00;
inline constexpr std::uint8_t kZ64 = 0x20;
inline constexpr std::uint8_t kZBuf = 0x40;
inline constexpr std::uint8_t kEncMask = 0x60;
// The header without its "more" bit: identifier, mandatory bit and encoding together.
constexpr std::uint8_t key(std::uint8_t id, bool mandatory, std::uint8_t enc) {
  return static_cast<std::uint8_t>((id & 0x0f) | (mandatory ? kMandatory : 0) | enc);
}
}  // namespace ext

}  // namespace zarn::client::zenoh::proto
