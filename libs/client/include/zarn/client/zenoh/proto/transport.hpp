#pragma once
// Transport messages: the handshake (INIT, OPEN), CLOSE, KEEP_ALIVE, and FRAME and FRAGMENT,
// which carry network messages on the reliable or the best-effort channel. JOIN belongs to
// multicast transports and OAM to management; both are read and ignored here.

#include <optional>
#include <variant>

#include "zarn/client/zenoh/proto/types.hpp"

namespace zarn::client::zenoh::proto {

namespace transport_id {
inline constexpr std::uint8_t kOam = 0x00;
inline constexpr std::uint8_t kInit = 0x01;
inline constexpr std::uint8_t kOpen = 0x02;
inline constexpr std::uint8_t kClose = 0x03;
inline constexpr std::uint8_t kKeepAlive = 0x04;
inline constexpr std::uint8_t kFrame = 0x05;
inline constexpr std::uint8_t kFragment = 0x06;
inline constexpr std::uint8_t kJoin = 0x07;
}  // namespace transport_id

// The sequence-number and request-id resolutions: 2 bits each (8, 16, 32 or 64 bits).
struct Resolution {
  std::uint8_t bits = 0x0a;  // |x|x|x|x|rid|fsn|, 32 bits each by default
  unsigned frame_sn_bits() const { return 8u << (bits & 0x03); }
  unsigned request_id_bits() const { return 8u << ((bits >> 2) & 0x03); }
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
inline constexpr std::uint16_t kDefaultBatchSize = 65535;

struct InitSizes {
  Resolution resolution;
  std::uint16_t batch_size = kDefaultBatchSize;
  friend bool operator==(const InitSizes&, const InitSizes&) = default;
};

struct InitExts {
  bool qos = false;
  std::optional<std::uint64_t> qos_link;
  std::optional<View> shm;
  std::optional<View> auth;
  std::optional<View> multilink;
  bool lowlatency = false;
  bool compression = false;
  std::optional<std::uint64_t> patch;
  std::optional<View> region_name;
  friend bool operator==(const InitExts&, const InitExts&) = default;
};

struct Init {
  bool ack = false;
  std::uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::Peer;
  Zid zid;
  std::optional<InitSizes> sizes;  // none: the defaults (syn) or the proposed ones accepted (ack)
  View cookie;                     // ack only
  InitExts ext;
  friend bool operator==(const Init&, const Init&) = default;
};

struct OpenExts {
  bool qos = false;
  std::optional<std::uint64_t> shm;
  std::optional<View> auth;
  std::optional<View> multilink;  // a challenge in the syn; an empty unit in the ack
  bool lowlatency = false;
  bool compression = false;
  std::optional<std::uint64_t> remote_bound;
  friend bool operator==(const OpenExts&, const OpenExts&) = default;
};

struct Open {
  bool ack = false;
  std::uint64_t lease_ms = 10000;  // sent in seconds when whole seconds
  std::uint64_t initial_sn = 0;
  View cookie;  // syn only: the cookie of the INIT ack, returned
  OpenExts ext;
  friend bool operator==(const Open&, const Open&) = default;
};

namespace close_reason {
inline constexpr std::uint8_t kGeneric = 0x00;
inline constexpr std::uint8_t kUnsupported = 0x01;
inline constexpr std::uint8_t kInvalid = 0x02;
inline constexpr std::uint8_t kMaxSessions = 0x03;
inline constexpr std::uint8_t kMaxLinks = 0x04;
inline constexpr std::uint8_t kExpired = 0x05;
inline constexpr std::uint8_t kUnresponsive = 0x06;
inline constexpr std::uint8_t kConnectionToSelf = 0x07;
}  // namespace close_reason

struct Close {
  std::uint8_t reason = close_reason::kGeneric;
  bool session = true;  // the whole session, not only this link
  friend bool operator==(const Close&, const Close&) = default;
};

struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

// The network messages follow the header, up to the next transport message or the batch's end.
struct Frame {
  bool reliable = true;
  std::uint64_t sn = 0;
  std::optional<std::uint64_t> qos;
  View body;  // decoding: from the first network message to the batch's end
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A piece of a network message larger than a batch; the piece runs to the batch's end.
struct Fragment {
  bool reliable = true;
  bool more = false;
  std::uint64_t sn = 0;
  std::optional<std::uint64_t> qos;
  bool first = false;  // marks the first piece (peers of patch 1 and later)
  bool drop = false;   // the rest of the message was dropped by the sender
  View payload;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

struct Join {
  std::uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::Peer;
  Zid zid;
  std::optional<InitSizes> sizes;
  std::uint64_t lease_ms = 0;
  std::uint64_t next_sn_reliable = 0;
  std::uint64_t next_sn_best_effort = 0;
  friend bool operator==(const Join&, const Join&) = default;
};

struct TransportOam {
  std::uint16_t id = 0;
  friend bool operator==(const TransportOam&, const TransportOam&) = default;
};

using TransportMessage = std::variant<Init, Open, Close, KeepAlive, Frame, Fragment, Join, TransportOam>;

}  // namespace zarn::client::zenoh::proto
