#pragma once
// A session configuration: the layer's defaults (mode peer, host-local scouting on), changed only by
// inserting a JSON5 text at a known key. Each insertion is checked at once: an unknown key or a value
// of the wrong shape is refused, and so is a listen endpoint off loopback, because sessions share
// devices between processes of this host only.
//
//   Config c;
//   c.insert_json5("mode", "\"router\"");
//   c.insert_json5("listen/endpoints", "[\"tcp/127.0.0.1:0\"]");
//   c.text("mode") == "\"router\"";
//   SessionSettings s = c.settings();

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/zenoh/error.hpp"

namespace zarn::client::zenoh {

enum class WhatAmI : std::uint8_t { Router, Peer, Client };
std::string_view to_string(WhatAmI w);
std::optional<WhatAmI> what_am_i_from(std::string_view text);

// "tcp/<host>:<port>", "unix/<path>" or "udp/<host>:<port>" (udp: to connect to, not to listen on).
struct Endpoint {
  enum class Protocol : std::uint8_t { Tcp, Unix, Udp };
  Protocol protocol = Protocol::Tcp;
  std::string host;  // Tcp, Udp: without brackets
  std::uint16_t port = 0;
  std::string path;  // Unix
  std::string text() const;
  bool is_loopback() const;
};
std::expected<Endpoint, Error> parse_endpoint(std::string_view text);

// What a session is opened with, read from a configuration.
struct SessionSettings {
  WhatAmI mode = WhatAmI::Peer;
  std::vector<Endpoint> listen;   // for this mode
  std::vector<Endpoint> connect;  // for this mode
  bool scouting = true;           // find the other sessions of this user on this host
  std::vector<WhatAmI> autoconnect;  // which discovered sessions this one links with, by their mode
  std::uint64_t lease_ms = 10000;
  std::uint64_t open_timeout_ms = 10000;
  std::uint64_t accept_timeout_ms = 10000;
  std::uint64_t query_timeout_ms = 10000;
  bool low_latency = false;
  bool qos = true;
};

class Config {
 public:
  // The value text at key must be valid JSON5 of the key's shape; it replaces any earlier value.
  std::expected<void, Error> insert_json5(std::string_view key, std::string_view json5);
  // The text last inserted at key, or none for a key left at its default.
  std::optional<std::string> text(std::string_view key) const;
  SessionSettings settings() const;

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace zarn::client::zenoh
