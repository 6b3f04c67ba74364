/*
 * Each body is a plain value struct, and the variants let a PUSH or REPLY hold either a PUT or a
 * DEL. Byte strings are views, so the buffer behind them must outlive the body. An empty optional
 * means absent, which differs from a present zero.
 */
#pragma once
// The bodies that network messages carry: PUT and DEL (in PUSH and REPLY), QUERY (in REQUEST),
// REPLY and ERR (in RESPONSE).

#include <optional>
#include <string_view>
#include <variant>

#include "zarn/client/zenoh/proto/types.hpp"

namespace zarn::client::zenoh::proto {

namespace body_id {
// next_plain_push compares the whole byte, so a PUT header with any other bit set goes to the full
// decoder.
inline constexpr std::uint8_t kPut = 0x01;
inline constexpr std::uint8_t kDel = 0x02;
inline constexpr std::uint8_t kQuery = 0x03;
inline constexpr std::uint8_t kReply = 0x04;
inline constexpr std::uint8_t kErr = 0x05;
}  // namespace body_id

// A new optional must also join has_options and the resets in next_plain_push, or the inline path
// drops it when writing and keeps a stale one when reading.
struct Put {
  std::optional<Timestamp> timestamp;
  std::optional<Encoding> encoding;
  std::optional<SourceInfo> source;
  std::optional<View> attachment;
  View payload;
  friend bool operator==(const Put&, const Put&) = default;
};

struct Del {
  std::optional<Timestamp> timestamp;
  std::optional<SourceInfo> source;
  std::optional<View> attachment;
  friend bool operator==(const Del&, const Del&) = default;
};

using PushBody = std::variant<Put, Del>;

namespace consolidation {
inline constexpr std::uint8_t kAuto = 0;
inline constexpr std::uint8_t kNone = 1;
inline constexpr std::uint8_t kMonotonic = 2;
inline constexpr std::uint8_t kLatest = 3;
}  // namespace consolidation

struct QueryBody {
  Encoding encoding;
  View payload;
  friend bool operator==(const QueryBody&, const QueryBody&) = default;
};

struct Query {
  // Empty and kAuto (0) compare unequal.
  std::optional<std::uint8_t> consolidation;
  std::optional<std::string_view> parameters;
  std::optional<SourceInfo> source;
  std::optional<QueryBody> body;
  std::optional<View> attachment;
  friend bool operator==(const Query&, const Query&) = default;
};

struct Reply {
  std::optional<std::uint8_t> consolidation;
  // Holds an empty Put by default, the variant's first alternative.
  PushBody body;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct Err {
  std::optional<Encoding> encoding;
  std::optional<SourceInfo> source;
  View payload;
  friend bool operator==(const Err&, const Err&) = default;
};

using ResponseBody = std::variant<Reply, Err>;

}  // namespace zarn::client::zenoh::proto
