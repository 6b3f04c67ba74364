/*
 * Holds session configuration as JSON5 texts by key and resolves it into SessionSettings. Values
 * enter in two ways, each with its own table of keys and checks: insert_json5 takes single keys,
 * and parse_user_config walks a user's file with collect. Only texts that passed their check are
 * stored, which is why settings and apply_user_settings parse them again without testing for
 * failure; a looser check would break them. settings fixes the mode first, then the values and
 * defaults that depend on it, and lays the user's settings over the result last.
 */
#include "zarn/client/zenoh/config.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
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
    // Refusing zero and negative numbers here is what allows settings to cast the integer to an
    // unsigned one without a test.
    if (v.kind != Value::Kind::Integer || v.integer <= 0)
      return why("expected a positive whole number of milliseconds");
    return {};
  };
}
Check one_string(std::function<std::expected<void, Error>(const std::string&)> each) {
  // `each` is captured by value because the check lives on in a static table after this call has
  // returned.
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
      // An empty list passes; otherwise the first bad item ends the check with its own error.
      for (const auto& item : l.list) {
        if (item.kind != Value::Kind::String) return why("expected strings in the list");
        if (auto ok = each(item.string); !ok) return ok;
      }
      return {};
    };
    // Whatever is not an object is treated as a list, so a number or a string is refused by
    // check_list.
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
  // An error kind of its own, so insert_json5 passes it on as it is, without adding the key and
  // the text.
  if (!p->is_loopback()) return std::unexpected(Error::of(Error::Kind::NonLoopbackListen, e));
  return {};
}
std::expected<void, Error> mode_name(const std::string& m) {
  if (!what_am_i_from(m)) return why(fmt::format("{}: not a mode: router, peer or client", m));
  return {};
}
std::expected<void, Error> socket_address(const std::string& a) {
  // Borrows the endpoint parser by putting a protocol in front, so "localhost" and bracketed IPv6
  // hosts pass here as well.
  if (!parse_endpoint("udp/" + a)) return why(fmt::format("{}: expected ip:port", a));
  return {};
}
std::expected<void, Error> any_text(const std::string&) { return {}; }

// Built on the first call and then shared. std::less<> lets insert_json5 look a key up by
// string_view. A key added here has no effect on a session until settings reads it.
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

// A user's endpoint may be off loopback; this layer links over tcp and unix sockets only.
std::expected<void, Error> user_endpoint(const std::string& e) {
  auto p = parse_endpoint(e);
  if (!p) return std::unexpected(p.error());
  // parse_endpoint accepts udp, so it has to be refused separately.
  if (p->protocol == Endpoint::Protocol::Udp) return why(fmt::format("{}: zarn links sessions over tcp and unix sockets only", e));
  return {};
}
std::expected<void, Error> multicast_group(const std::string& a) {
  auto p = parse_endpoint("udp/" + a);
  in_addr a4{};
  // The second test turns away "localhost" and IPv6 hosts, which parse_endpoint lets through.
  if (!p || inet_pton(AF_INET, p->host.c_str(), &a4) != 1) return why(fmt::format("{}: expected an IPv4 ip:port", a));
  // In host byte order the top four bits must be 1110, so the first number of the address lies
  // between 224 (0xE0) and 239 (0xEF); 240 (0xF0) gives 0xF and is refused.
  if ((ntohl(a4.s_addr) >> 28) != 0xE) return why(fmt::format("{}: not a multicast group address", a));
  return {};
}
// A boolean, or an object giving one per mode.
Check per_mode_boolean() {
  return [](const Value& v) -> std::expected<void, Error> {
    if (v.kind == Value::Kind::Bool) return {};
    if (v.kind != Value::Kind::Object) return why("expected true, false or one of them per mode");
    for (const auto& [mode, b] : v.object) {
      if (!what_am_i_from(mode)) return why(fmt::format("{}: not a mode: router, peer or client", mode));
      if (b.kind != Value::Kind::Bool) return why(fmt::format("{}: expected true or false", mode));
    }
    return {};
  };
}

// The keys a user's file may hold. Unlike known_keys it has no "mode", its listen endpoints may
// lie beyond loopback, and it alone has "scouting/multicast/listen".
const std::map<std::string, Check, std::less<>>& user_keys() {
  static const std::map<std::string, Check, std::less<>> keys = {
      {"listen/endpoints", per_mode_list(user_endpoint)},
      {"connect/endpoints", per_mode_list(user_endpoint)},
      {"scouting/multicast/enabled", boolean()},
      {"scouting/multicast/address", one_string(multicast_group)},
      {"scouting/multicast/interface", one_string(any_text)},
      {"scouting/multicast/autoconnect", per_mode_list(mode_name)},
      {"scouting/multicast/listen", per_mode_boolean()},
      {"transport/link/tx/lease", positive_integer()},
  };
  return keys;
}

std::unexpected<Error> file_error(const std::string& path, std::string what) {
  return std::unexpected(Error::of(Error::Kind::ConfigFile, fmt::format("{}: {}", path, what)));
}

// Walks the file's objects down to the keys this layer takes; anything else is refused, not skipped.
std::expected<void, Error> collect(const Value& object, const std::string& prefix, UserConfig& out) {
  for (const auto& [name, v] : object.object) {
    // Nested names are joined into the form of the tables: "enabled" inside "scouting" and
    // "multicast" gives "scouting/multicast/enabled".
    const std::string key = prefix.empty() ? name : prefix + "/" + name;
    // Comes before the lookup, since a name written flat as "listen/endpoints" would otherwise
    // match a key.
    if (name.find('/') != std::string::npos)
      return file_error(out.path, fmt::format("key \"{}\" is not supported: write it as nested objects, as in "
                                              "{{ listen: {{ endpoints: [...] }} }}", key));
    // Also comes before the descent: the value of a known key may itself be an object, one entry
    // per mode, whose names are not part of the key.
    if (auto check = user_keys().find(key); check != user_keys().end()) {
      if (auto ok = check->second(v); !ok) {
        const auto& e = ok.error();
        // For InvalidConfigValue the input holds the bare reason, which reads well after the key;
        // other kinds need their full text.
        return file_error(out.path, fmt::format("{}: {}", key, e.kind == Error::Kind::InvalidConfigValue ? e.input : e.to_string()));
      }
      out.texts.insert_or_assign(key, json5::to_text(v));
      continue;
    }
    // "listen" is a parent because "listen/endpoints" starts with "listen/". The added slash keeps
    // a mere beginning such as "list" from counting.
    const bool parent = std::any_of(user_keys().begin(), user_keys().end(),
                                    [&](const auto& k) { return k.first.starts_with(key + "/"); });
    // A parent with a value that is not an object falls through to the refusal below.
    if (parent && v.kind == Value::Kind::Object) {
      if (auto ok = collect(v, key, out); !ok) return ok;
      continue;
    }
    if (key == "mode") return file_error(out.path, "key \"mode\" is not supported: zarn chooses each session's mode itself");
    return file_error(out.path, fmt::format("key \"{}\" is not supported (zarn takes listen/endpoints, connect/endpoints, "
                                            "scouting/multicast/{{enabled, address, interface, autoconnect, listen}} and "
                                            "transport/link/tx/lease)", key));
  }
  return {};
}

// The list for mode out of a list or a per-mode object.
std::vector<std::string> for_mode(const Value& v, WhatAmI mode) {
  // The value must have passed per_mode_list, as its shape and the type of its items are not
  // tested again.
  const Value* l = &v;
  if (v.kind == Value::Kind::Object) {
    auto it = v.object.find(to_string(mode));
    // An object that leaves this mode out means no entries, not the default.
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

// The inverse of to_string, by exact match: "Peer" gives nothing.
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
      // The host is stored without brackets, so an IPv6 host, known by its colon, gets them back;
      // parse_endpoint can then read the text again.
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

// Takes "unix/<path>", or "tcp/" or "udp/" with host and port. No name but "localhost" is accepted
// as a host, so nothing is resolved here. Any failure returns UnsupportedEndpoint with the whole
// text.
std::expected<Endpoint, Error> parse_endpoint(std::string_view text) {
  auto bad = [&] { return std::unexpected(Error::of(Error::Kind::UnsupportedEndpoint, std::string(text))); };
  Endpoint e;
  // Splits at the first slash, so the path of a unix socket keeps its own: "unix//tmp/z" gives
  // "/tmp/z".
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
  // The last colon divides host and port, because an IPv6 host has colons of its own. Such a host
  // needs brackets; without them it fails the IPv4 test below.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return bad();
  auto host = rest.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    // inet_pton wants a terminated string, which a string_view does not promise, hence the copy.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return bad();
  } else {
    in_addr a4{};
    if (host != "localhost" && inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return bad();
  }
  unsigned port = 0;
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the number cannot overflow however long the text is: 6553
    // followed by 6 gives 65536 and is refused. Port 0 is accepted.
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
  // A text that does not parse becomes an InvalidConfigValue too, so both failures get the same
  // wording below.
  auto ok = v ? it->second(*v) : why(v.error());
  if (!ok) {
    auto e = ok.error();
    // The checks give only a reason; the result reads "key = text (reason)".
    if (e.kind == Error::Kind::InvalidConfigValue) e.input = fmt::format("{} = {} ({})", key, json5, e.input);
    return std::unexpected(e);
  }
  // Reached only by a checked value, so a refused one leaves the earlier text in place. A later
  // insertion replaces an earlier one.
  texts_.insert_or_assign(std::string(key), std::string(json5));
  return {};
}

std::expected<UserConfig, Error> parse_user_config(std::string_view text, std::string path) {
  UserConfig out;
  out.path = std::move(path);
  auto v = json5::parse(text);
  if (!v) return file_error(out.path, v.error());
  if (v->kind != Value::Kind::Object) return file_error(out.path, "expected an object ({ ... }) at the top");
  if (auto ok = collect(*v, "", out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<UserConfig, Error> read_user_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read at once, before another call can change it.
  if (!in) return file_error(path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return file_error(path, "cannot be read");
  return parse_user_config(text.str(), path);
}

// Replaces an earlier user configuration as a whole; it takes effect when settings is called.
void Config::apply_user(UserConfig user) { user_ = std::move(user); }

// Gives the text as it was inserted; values from a user's file are not found here.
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
  // Has to come first, since the per-mode lists and the defaults below are chosen by s.mode.
  if (auto v = value("mode")) s.mode = *what_am_i_from(v->string);
  auto endpoints = [&](std::string_view key, std::vector<std::string> fallback) {
    std::vector<Endpoint> out;
    auto v = value(key);
    // The fallback applies only when the key is not set at all; an object without an entry for
    // this mode gives an empty list.
    for (const auto& t : v ? for_mode(*v, s.mode) : fallback) out.push_back(*parse_endpoint(t));
    return out;
  };
  // Port 0 leaves the choice of a free port to the system. A client gets no listener unless one is
  // configured.
  s.listen = endpoints("listen/endpoints", s.mode == WhatAmI::Client ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{"tcp/127.0.0.1:0"});
  s.connect = endpoints("connect/endpoints", {});
  if (auto v = value("scouting/multicast/enabled")) s.scouting = v->boolean;
  // Stays empty for a router, which thus connects to nobody by itself unless configured to.
  std::vector<std::string> auto_default;
  if (s.mode == WhatAmI::Peer) auto_default = {"router", "peer"};
  if (s.mode == WhatAmI::Client) auto_default = {"router"};
  auto v = value("scouting/multicast/autoconnect");
  for (const auto& m : v ? for_mode(*v, s.mode) : auto_default) s.autoconnect.push_back(*what_am_i_from(m));
  // For this and the keys below, an unset key leaves the default of SessionSettings.
  if (auto l = value("transport/link/tx/lease")) s.lease_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/open_timeout")) s.open_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/accept_timeout")) s.accept_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("queries_default_timeout")) s.query_timeout_ms = static_cast<std::uint64_t>(l->integer);
  if (auto l = value("transport/unicast/lowlatency")) s.low_latency = l->boolean;
  if (auto l = value("transport/unicast/qos/enabled")) s.qos = l->boolean;
  if (auto a = value("scouting/multicast/address")) s.multicast.group = a->string;
  if (auto i = value("scouting/multicast/interface")) s.multicast.interface = i->string;
  // Copied before the user's settings are applied: these may change the multicast list, while
  // s.autoconnect stays as configured.
  s.multicast.autoconnect = s.autoconnect;
  s.device_connect = device_endpoints_;
  if (user_) apply_user_settings(s);
  return s;
}

// Adds to what earlier calls marked, without removing duplicates; a text that is not an endpoint
// is passed over.
void Config::mark_device_endpoints(const std::vector<std::string>& endpoints) {
  for (const auto& text : endpoints) {
    if (auto e = parse_endpoint(text)) device_endpoints_.push_back(std::move(*e));
  }
}

void Config::apply_user_settings(SessionSettings& s) const {
  // Checked when the file was read, so parsing cannot fail here.
  auto value = [&](std::string_view key) -> std::optional<Value> {
    auto it = user_->texts.find(key);
    if (it == user_->texts.end()) return std::nullopt;
    return json5::parse(it->second).value();
  };
  // Set whenever a user configuration was applied, even one without any keys.
  s.beyond_host = true;
  // The user's list replaces the configured one, but only for a session that listens already, so
  // it never turns a client without listeners into a listening one.
  if (auto v = value("listen/endpoints"); v && !s.listen.empty()) {
    s.listen.clear();
    for (const auto& t : for_mode(*v, s.mode)) s.listen.push_back(*parse_endpoint(t));
    s.listen_from_user = true;
  }
  // Kept apart from s.connect, which is left as it was.
  if (auto v = value("connect/endpoints"))
    for (const auto& t : for_mode(*v, s.mode)) s.connect_from_user.push_back(*parse_endpoint(t));
  if (auto l = value("transport/link/tx/lease")) s.lease_ms = static_cast<std::uint64_t>(l->integer);
  // Beyond this host only where the configuration scouts on it: a session opened without scouting stays so.
  if (auto e = value("scouting/multicast/enabled")) s.multicast.enabled = e->boolean && s.scouting;
  if (auto a = value("scouting/multicast/address")) s.multicast.group = a->string;
  if (auto i = value("scouting/multicast/interface")) s.multicast.interface = i->string;
  if (auto v = value("scouting/multicast/autoconnect")) {
    s.multicast.autoconnect.clear();
    for (const auto& m : for_mode(*v, s.mode)) s.multicast.autoconnect.push_back(*what_am_i_from(m));
  }
  if (auto v = value("scouting/multicast/listen")) {
    if (v->kind == Value::Kind::Bool) {
      // One boolean counts for every mode; an object counts only if it names this one, and
      // otherwise the value set before remains.
      s.multicast.answer = v->boolean;
    } else if (auto it = v->object.find(to_string(s.mode)); it != v->object.end()) {
      s.multicast.answer = it->second.boolean;
    }
  }
  // Must stay last, as it overrides even a true that the file gives for clients.
  if (s.mode == WhatAmI::Client) s.multicast.answer = false;
}

}  // namespace zarn::client::zenoh
