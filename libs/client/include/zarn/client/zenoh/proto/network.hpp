/*
 * Models each network message as a plain value struct and gathers the kinds in one variant, so a
 * decoder can hand over a single NetworkMessage and the receiver picks the case by its
 * alternative. Declarations nest a second variant inside Declare. Requests and their answers are
 * tied by number: Request::id comes back as request_id, and an Interest's id as
 * Declare::interest_id. Key suffixes are string views, so a message must not outlive the bytes it
 * points into; copy the text to keep it.
 */
#pragma once
// Network messages, the contents of a FRAME: DECLARE, PUSH, REQUEST, RESPONSE, RESPONSE_FINAL and
// INTEREST (OAM is read and skipped).

#include <optional>
#include <variant>

#include "zarn/client/zenoh/proto/body.hpp"

namespace zarn::client::zenoh::proto {

namespace network_id {
inline constexpr std::uint8_t kOam = 0x1f;
inline constexpr std::uint8_t kDeclare = 0x1e;
inline constexpr std::uint8_t kPush = 0x1d;
inline constexpr std::uint8_t kRequest = 0x1c;
inline constexpr std::uint8_t kResponse = 0x1b;
inline constexpr std::uint8_t kResponseFinal = 0x1a;
inline constexpr std::uint8_t kInterest = 0x19;
}  // namespace network_id
// The low five bits hold the id and the upper three are ignored: 0x7d masks to 0x1d, a push, while
// 0x25 masks to 0x05, a transport frame, and gives false. No upper check is needed, since 0x1f is
// both the mask's largest result and the highest id.
constexpr bool is_network_id(std::uint8_t header) { return (header & 0x1f) >= network_id::kInterest; }

// The extensions most network messages may carry.
struct NetworkExts {
  std::optional<std::uint64_t> qos;  // |0|r|F|E|D|prio|
  std::optional<Timestamp> timestamp;
  std::optional<std::uint64_t> node_id;
  friend bool operator==(const NetworkExts&, const NetworkExts&) = default;
};

struct Push {
  // Equality compares the wire form, not the resolved key: a scope plus suffix differs from the
  // same text spelled out with scope 0.
  WireExpr key;
  NetworkExts ext;
  PushBody body;
  friend bool operator==(const Push&, const Push&) = default;
};

namespace query_target {
inline constexpr std::uint64_t kBestMatching = 0;
inline constexpr std::uint64_t kAll = 1;
inline constexpr std::uint64_t kAllComplete = 2;
}  // namespace query_target

struct Request {
  std::uint32_t id = 0;
  WireExpr key;
  NetworkExts ext;
  // None and an explicit kBestMatching compare as different, though the latter is 0.
  std::optional<std::uint64_t> target;
  std::optional<std::uint64_t> budget;
  std::optional<std::uint64_t> timeout_ms;
  Query body;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  std::uint32_t request_id = 0;
  WireExpr key;
  // Held directly rather than through NetworkExts, so a response has no place for a node id.
  std::optional<std::uint64_t> qos;
  std::optional<Timestamp> timestamp;
  std::optional<EntityGlobalId> responder;
  ResponseBody body;
  friend bool operator==(const Response&, const Response&) = default;
};

struct ResponseFinal {
  std::uint32_t request_id = 0;
  std::optional<std::uint64_t> qos;
  std::optional<Timestamp> timestamp;
  friend bool operator==(const ResponseFinal&, const ResponseFinal&) = default;
};

namespace interest_mode {
// Two independent bits: kCurrentFuture is kCurrent | kFuture, and kFinal has neither.
inline constexpr std::uint8_t kFinal = 0b00;
inline constexpr std::uint8_t kCurrent = 0b01;
inline constexpr std::uint8_t kFuture = 0b10;
inline constexpr std::uint8_t kCurrentFuture = 0b11;
}  // namespace interest_mode
namespace interest_option {
// Flags to be combined: key expressions with subscribers is 0x01 | 0x02 = 0x03.
inline constexpr std::uint8_t kKeyExprs = 0x01;
inline constexpr std::uint8_t kSubscribers = 0x02;
inline constexpr std::uint8_t kQueryables = 0x04;
inline constexpr std::uint8_t kTokens = 0x08;
inline constexpr std::uint8_t kAggregate = 0x80;
}  // namespace interest_option

struct Interest {
  std::uint32_t id = 0;
  std::uint8_t mode = interest_mode::kCurrentFuture;
  std::uint8_t options = 0;   // what is asked for (kKeyExprs ... kAggregate); not sent with mode Final
  std::optional<WireExpr> key;  // restricted to this key expression
  NetworkExts ext;
  friend bool operator==(const Interest&, const Interest&) = default;
};

// Declarations.
struct DeclareKeyExpr {
  // As wide as WireExpr::scope, which refers back to it; scope 0 means no declaration, so an
  // expression cannot refer to id 0.
  std::uint16_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareKeyExpr&, const DeclareKeyExpr&) = default;
};
struct UndeclareKeyExpr {
  std::uint16_t id = 0;
  friend bool operator==(const UndeclareKeyExpr&, const UndeclareKeyExpr&) = default;
};
struct DeclareSubscriber {
  std::uint32_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareSubscriber&, const DeclareSubscriber&) = default;
};
struct UndeclareSubscriber {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareSubscriber&, const UndeclareSubscriber&) = default;
};
struct QueryableInfo {
  bool complete = false;
  std::uint16_t distance = 0;
  friend bool operator==(const QueryableInfo&, const QueryableInfo&) = default;
};
struct DeclareQueryable {
  std::uint32_t id = 0;
  WireExpr key;
  // None is distinct from a present info holding the defaults (false, 0).
  std::optional<QueryableInfo> info;
  friend bool operator==(const DeclareQueryable&, const DeclareQueryable&) = default;
};
struct UndeclareQueryable {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareQueryable&, const UndeclareQueryable&) = default;
};
struct DeclareToken {
  std::uint32_t id = 0;
  WireExpr key;
  friend bool operator==(const DeclareToken&, const DeclareToken&) = default;
};
struct UndeclareToken {
  std::uint32_t id = 0;
  std::optional<WireExpr> key;
  friend bool operator==(const UndeclareToken&, const UndeclareToken&) = default;
};
// Carries no data, yet needs its equality: without it the variant, and so Declare, could not be
// compared.
struct DeclareFinal {
  friend bool operator==(const DeclareFinal&, const DeclareFinal&) = default;
};

using Declaration = std::variant<DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber,
                                 DeclareQueryable, UndeclareQueryable, DeclareToken, UndeclareToken, DeclareFinal>;

struct Declare {
  // Test for presence, not for a nonzero value: 0 is a possible id.
  std::optional<std::uint32_t> interest_id;  // set when it answers an interest
  NetworkExts ext;
  // A default Declare holds a DeclareKeyExpr, the variant's first alternative; reordering the
  // alternatives changes that.
  Declaration body;
  friend bool operator==(const Declare&, const Declare&) = default;
};

struct NetworkOam {
  std::uint16_t id = 0;
  friend bool operator==(const NetworkOam&, const NetworkOam&) = default;
};

using NetworkMessage = std::variant<Declare, Push, Request, Response, ResponseFinal, Interest, NetworkOam>;

}  // namespace zarn::client::zenoh::proto
