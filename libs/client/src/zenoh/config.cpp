#include "zarn/client/zenoh/config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <fmt/format.h>

#include "json5.hpp"
#include "zarn/core/loopback.hpp"

namespace zarn::client::zenoh {
namespace {

using json5::Value;
using Check = std::function<std::expected<void, Error>(const Value&)>;

// The reason alone: insert_json5 adds the key and the inserted text.
std::unexpected<Error> why(std::string reason) { return std::unexpected(Error::of(Error::Kind::InvalidConfigValue, std::move(reason))); }

Check boolean() {
  return [](const Value& v) -> std::expected<void, Error> {
    if (v.kind != Value::Kind::Bool) return why("expected true or false");
    return {};
  };
}
Check positive_integer() {
  return [](const Value& v) -> std::expected<void, Error> {
    if (v.kind != Value::Kind::Integer || v.integer <= 0)
      return why("expected a positive whole number of milliseconds");
    return {};
  };
}
Check one_string(std::function<std::expected<void, Error>(const std::string&)> each) {
  return [each](const Value& v) -> std::expected<void, Error> {
    if (v.kind != Value::Kind::String) return why("expected a string");
    return each(v.string);
  };
}
// A list of strings, or an object giving such a list per mode.
Check per_mode_list(std::function<std::expected<void, Error>(const std::string&)> each) {
  return [each](const Value& v) -> std::expected<void, Error> {
    auto check_list = [&](const Value& l) -> std::expected<void, Error> {
      if (l.kind != Value::Kind::List) return why("expected a list");
      for (const auto& item : l.list) {
        if (item.kind != Value::Kind::String) return why("expected strings in the list");
        if (auto ok = each(item.string); !ok) return ok;
      }
      return {};
    };
    if (v.kind != Value::Kind::Object) return check_list(v);
    for (const auto& [mode, l] : v.object) {
      if (!what_am_i_from(mode)) return why(fmt::format("{}: {}", mode, "not a mode: router, peer or client"));
      if (auto ok = check_list(l); !ok) return ok;
    }
    return {};
  };
}

std::expected<void, Error> any_endpoint(const std::string& e) {
  if (auto p = parse_endpoint(e); !p) return std::unexpected(p.error());
  return {};
}
std::expected<void, Error> listen_endpoint(const std::string& e) {
  auto p = parse_endpoint(e);
  if (!p) return std::unexpected(p.error());
  if (!p->is_loopback()) return std::unexpected(Error::of(Error::Kind::NonLoopbackListen, e));
  return {};
}
std::expected<void, Error> mode_name(const std::string& m) {
  if (!what_am_i_from(m)) return why(fmt::format("{}: not a mode: router, peer or client", m));
  return {};
}
std::expected<void, Error> socket_address(const std::string& a) {
  if (!parse_endpoint("udp/" + a)) return why(fmt::format("{}: expected ip:port", a));
  return {};
}
std::expected<void, Error> any_text(const std::string&) { return {}; }

const std::map<std::string, Check, std::less<>>& known_keys() {
  static const std::map<std::string, Check, std::less<>> keys = {
      {"mode", one_string(mode_name)},
      {"listen/endpoints", per_mode_list(listen_endpoint)},
      {"connect/endpoints", per_mode_list(any_endpoint)},
      {"transport/unicast/lowlatency", boolean()},
      {"transport/unicast/qos/enabled", boolean()},
      {"transport/link/tx/lease", positive_integer()},
      {"transport/unicast/open_timeout", positive_integer()},
      {"transport/unicast/accept_timeout", positive_integer()},
      {"queries_default_timeout", positive_integer()},
      {"scouting/multicast/enabled", boolean()},
      {"scouting/multicast/address", one_string(socket_address)},
      {"scouting/multicast/interface", one_string(any_text)},
      {"scouting/multicast/autoconnect", per_mode_list(mode_name)},
      {"scouting/gossip/autoconnect", per_mode_list(mode_name)},
  };
  return keys;
}

// The list for mode out of a list or a per-mode object.
std::vector<std::string> for_mode(const Value& v, WhatAmI mode) {
  const Value* l = &v;
  if (v.kind == Value::Kind::Object) {
    auto it = v.object.find(to_string(mode));
    if (it == v.object.end()) return {};
    l = &it->second;
  }
  std::vector<std::string> out;
  for (const auto& item : l->list) out.push_back(item.string);
  return out;
}

}  // namespace

std::string_view to_string(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router: return "router";
    case WhatAmI::Peer: return "peer";
    case WhatAmI::Client: return "client";
  }
  return "";
}

std::optional<WhatAmI> what_am_i_from(std::string_view text) {
  if (text == "router") return WhatAmI::Router;
  if (text == "peer") return WhatAmI::Peer;
  if (text == "client") return WhatAmI::Client;
  return std::nullopt;
}

std::string Endpoint::text() const {
  switch (protocol) {
    case Protocol::Unix: return "unix/" + path;
    case Protocol::Tcp:
    case Protocol::Udp: {
      auto h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      return fmt::format("{}/{}:{}", protocol == Protocol::Tcp ? "tcp" : "udp", h, port);
    }
  }
  return {};
}

bool Endpoint::is_loopback() const {
  if (protocol == Protocol::Unix) return true;
  // A session's own endpoint: "localhost" is resolved here, on this machine, to a loopback address.
  return host == "localhost" || core::is_loopback_host(host);
}

std::expected<Endpoint, Error> parse_endpoint(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error::of(Error::Kind::UnsupportedEndpoint, std::string(text))); };
  Endpoint e;
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto proto = text.substr(0, slash);
  auto rest = text.substr(slash + 1);
  if (proto == "unix") {
    if (rest.empty()) return bad();
    e.protocol = Endpoint::Protocol::Unix;
    e.path = std::string(rest);
    return e;
  }
  if (proto == "tcp") {
    e.protocol = Endpoint::Protocol::Tcp;
  } else if (proto == "udp") {
    e.protocol = Endpoint::Protocol::Udp;
  } else {
    return bad();
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return bad();
  auto host = rest.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return bad();
  } else {
    in_addr a4{};
    if (host != "localhost" && inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return bad();
  }
  unsigned port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return bad();
  }
  e.host = std::string(host);
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

std::expected<void, Error> Config::insert_json5(std::string_view key, std::string_view json5) {
  auto it = known_keys().find(key);
  if (it == known_keys().end()) return std::unexpected(Error::of(Error::Kind::UnknownConfigKey, std::string(key)));
  auto v = json5::parse(json5);
  auto ok = v ? it->second(*v) : why(v.error());
  if (!ok) {
    auto e = ok.error();
    if (e.kind == Error::Kind::InvalidConfigValue) e.input = fmt::format("{} = {} ({})", key, json5, e.input);
    return std::unexpected(e);
  }
  texts_.insert_or_assign(std::string(key), std::string(json5));
  return {};
}

std::optional<std::string> Config::text(std::string_view key) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

SessionSettings Config::settings() const {
  SessionSettings s;
  // Every stored text was checked on insertion, so parsing cannot fail here.
  auto value = [&](std::string_view key) -> std::optional<Value> {
    auto t = text(key);
    if (!t) return std::nullopt;
    return json5::parse(*t).value();
  };
  if (auto v = value("mode")) s.mode = *what_am_i_from(v->string);
  auto endpoints = [&](std::string_view key, std::vector<std::string> fallback) {
    std::vector<Endpoint> out;
    auto v = value(key);
    for (const auto& t : v ? for_mode(*v, s.mode) : fallback) out.push_back(*parse_endpoint(t));
    return out;
  };
  s.listen = endpoints("listen/endpoints", s.mode == WhatAmI::Client ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{"tcp/127.0.0.1:0"});
  s.connect = endpoints("connect/endpoints", {});
  if (auto v = value("scouting/multicast/enabled")) s.scouting = v->boolean;
  std::vector<std::string> auto_default;
  if (s.mode == WhatAmI::Peer) auto_default = {"router", "peer"};
  if (s.mode == WhatAmI::Client) auto_default = {"router"};
  auto v = value("scouting/multicast/autoconnect");
  for (const auto& m : v ? for_mode(*v, s.mode) : auto_default) s.autoconnect.push_back(*what_am_i_from(m));
  if (auto l = value("transport/link/tx/lease")) s.lease_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/open_timeout")) s.open_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/accept_timeout")) s.accept_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("queries_default_timeout")) s.query_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/lowlatency")) s.low_latency = l->boolean;
  if (auto l = value("transport/unicast/qos/enabled")) s.qos = l->boolean;
  return s;
}

}  // namespace zarn::client::zenoh
