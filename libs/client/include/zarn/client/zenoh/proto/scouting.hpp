#pragma once
// Scouting messages: SCOUT asks who is there, HELLO answers with where a node can be reached.
// A datagram of scouting carries its messages without a length before them.

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn/client/zenoh/proto/types.hpp"

namespace zarn::client::zenoh::proto {

namespace scout_what {
inline constexpr std::uint8_t kRouter = 0b001;
inline constexpr std::uint8_t kPeer = 0b010;
inline constexpr std::uint8_t kClient = 0b100;
}  // namespace scout_what

struct Scout {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t what = scout_what::kRouter | scout_what::kPeer;  // the kinds of node asked for
  std::optional<Zid> zid;
  friend bool operator==(const Scout&, const Scout&) = default;
};

struct Hello {
  std::uint8_t version = kProtocolVersion;
  WhatAmI whatami = WhatAmI::Peer;
  Zid zid;
  std::vector<std::string_view> locators;  // empty: the sender's address is the locator
  friend bool operator==(const Hello&, const Hello&) = default;
};

using ScoutingMessage = std::variant<Scout, Hello>;

}  // namespace zarn::client::zenoh::proto
