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
//
// A user's configuration file (ZARN_ZENOH_CONFIG) is laid over such a configuration with apply_user: its
// endpoints, multicast scouting and lease are the only reach beyond loopback a session has.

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

// SCOUT and HELLO on a UDP multicast group, to find sessions on other hosts.
struct MulticastScouting {
  bool enabled = false;
  std::string group = "224.0.0.224:7446";
  std::string interface = "auto";  // "auto" (every IPv4 interface but loopback), names or addresses, comma-separated
  bool answer = true;              // answer others' SCOUTs with a HELLO (routers and peers only)
  std::vector<WhatAmI> autoconnect;  // whose HELLOs this session links with, by their mode
};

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
  // Set by a user's configuration file only: links off loopback may be made and accepted (the other end's
  // user cannot be known there), and a listen endpoint of the file that another process holds is skipped.
  bool beyond_host = false;
  bool listen_from_user = false;
  // The file's connect endpoints, tried after the layer's own: as a Zenoh peer does, a session opens without
  // one that does not answer, with a warning.
  std::vector<Endpoint> connect_from_user;
  // Connect endpoints that name a device's own endpoint (a hand whose firmware speaks Zenoh): the user's explicit
  // choice of a device, reached off loopback too; a device is no process of a user, so no user is checked there.
  std::vector<Endpoint> device_connect;
  MulticastScouting multicast;
};

// A user's configuration file (JSON5, in the layout Zenoh programs read), reduced to the values at the keys
// this layer takes from it: listen/endpoints, connect/endpoints, scouting/multicast/{enabled, address,
// interface, autoconnect, listen} and transport/link/tx/lease. Each session's mode stays the layer's own.
struct UserConfig {
  std::string path;
  std::map<std::string, std::string, std::less<>> texts;  // key -> its value as JSON text
};
// Refuses a key it does not take, naming the key and the file; a malformed file, naming its line.
std::expected<UserConfig, Error> parse_user_config(std::string_view text, std::string path);
std::expected<UserConfig, Error> read_user_config(const std::string& path);

class Config {
 public:
  // The value text at key must be valid JSON5 of the key's shape; it replaces any earlier value.
  std::expected<void, Error> insert_json5(std::string_view key, std::string_view json5);
  // The text last inserted at key, or none for a key left at its default.
  std::optional<std::string> text(std::string_view key) const;
  SessionSettings settings() const;
  // Over the inserted texts: the file's endpoints are added to the connect list and replace the listen list
  // (where the configuration listens at all), its lease replaces the lease, and its multicast keys turn on
  // scouting beyond this host where the configuration scouts.
  void apply_user(UserConfig user);
  const std::optional<UserConfig>& user() const { return user_; }
  // Marks connect endpoints as a device's own (SessionSettings::device_connect); texts that are no endpoint are skipped.
  void mark_device_endpoints(const std::vector<std::string>& endpoints);

 private:
  void apply_user_settings(SessionSettings& s) const;
  std::vector<Endpoint> device_endpoints_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::optional<UserConfig> user_;
};

}  // namespace zarn::client::zenoh
