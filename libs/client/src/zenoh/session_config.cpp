/*
 * Builds session configurations by inserting JSON5 values step by step, each failure ending the
 * build with a Protocol error that names the step. The common build sets listening, transport and
 * scouting values and applies the user's file at its end; the router-connect, sharing and
 * router-mode builders start from that result and insert their own keys over it. The user's file
 * and the scouting address are worked out once per process and kept, so later changes to the
 * environment do not reach them. The sharing scope is derived from the same common build, so it
 * reports what that configuration really allows.
 */
#include "zarn/client/zenoh/session_config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <fmt/format.h>

#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

constexpr std::string_view kSessionConfigTarget = "zarn_client::zenoh::session";

// The base listen value: every mode but client listens on TCP on loopback at a port of the
// system's choosing (the sessions share devices with this host only).
constexpr std::string_view kBaseListen = R"({ router: ["tcp/127.0.0.1:0"], peer: ["tcp/127.0.0.1:0"], client: [] })";

// Returns the unexpected part alone, so functions with different value types can all return it
// directly.
std::unexpected<ClientError> session_config_protocol(std::string text) {
  return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, std::move(text)));
}

// Inserts or fails with the step's text, "{}" standing for the layer's message.
std::expected<void, ClientError> set(Config& c, std::string_view key, std::string_view value, std::string_view text) {
  // The text is chosen at run time, hence fmt::runtime. It must not ask for more than the one
  // argument, or fmt throws while the error is being reported.
  if (auto ok = c.insert_json5(key, value); !ok) return session_config_protocol(fmt::format(fmt::runtime(text), ok.error().to_string()));
  return {};
}
std::expected<void, ClientError> set_named(Config& c, std::string_view key, std::string_view value) {
  if (auto ok = c.insert_json5(key, value); !ok) return session_config_protocol(fmt::format("Failed to set {}: {}", key, ok.error().to_string()));
  return {};
}

// Nothing is escaped here, so the text must hold no double quote or backslash of its own.
std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// Items a and b give ["a","b"], and no items give [], which is a valid empty list for the layer.
std::string json5_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + in_quotes(items[i]);
  return out + "]";
}

// A text's debug form: in double quotes, with backslash escapes.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: a byte of 0x80 or more would count as negative
        // and be escaped, whereas now UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// v6 tells which of the two addresses was filled in; the other stays zero. The addresses are in
// network byte order, the port in host order.
struct SocketAddress {
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
  std::uint16_t port = 0;
};

// Takes a numeric address with a port and resolves no names. IPv6 needs brackets, because its own
// colons would hide where the port begins.
std::optional<SocketAddress> parse_socket_address(std::string_view t) {
  SocketAddress sa;
  std::string_view host;
  std::string_view port;
  if (t.starts_with('[')) {
    // For "[::1]:80" the closing pair is found at 4, so the host is the 3 characters from 1 and
    // the port starts at 6.
    auto close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
    sa.v6 = true;
  } else {
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // Port 0 and leading zeros pass.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  sa.port = static_cast<std::uint16_t>(p);
  // inet_pton wants a terminated string, which a view into a longer text is not. It answers 1 only
  // for a valid address of the asked family.
  std::string h(host);
  if (sa.v6 ? inet_pton(AF_INET6, h.c_str(), &sa.a6) != 1 : inet_pton(AF_INET, h.c_str(), &sa.a4) != 1)
    return std::nullopt;
  return sa;
}

}  // namespace

// Shared by the whole process and read while a configuration is built, so a new value reaches only
// configurations built after it was stored.
std::atomic<std::uint64_t>& zenoh_link_lease_ms() {
  static std::atomic<std::uint64_t> lease{3000};
  return lease;
}

// A failed query of the interfaces gives an empty list, and the build then leaves the scouting
// interface unset.
std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Has three outcomes: an error for a file that could not be read, nullopt when the variable is
// unset or empty, and otherwise the file's settings. The error is kept too, so it is logged once
// and a mended file counts only after a restart.
const std::expected<std::optional<UserConfig>, Error>& user_zenoh_config() {
  static const std::expected<std::optional<UserConfig>, Error> value = []() -> std::expected<std::optional<UserConfig>, Error> {
    const char* path = std::getenv(std::string(kUserConfigVariable).c_str());
    if (path == nullptr || *path == '\0') return std::nullopt;
    auto read = read_user_config(path);
    if (!read) {
      rt::log::warn(kSessionConfigTarget, "{} (named by {}); device sharing is off until it is mended",
                    read.error().to_string(), kUserConfigVariable);
      return std::unexpected(read.error());
    }
    return std::optional<UserConfig>(std::move(*read));
  }();
  return value;
}

std::expected<Config, ClientError> build_zenoh_session_config(const std::vector<std::string>& ipv4_addresses) {
  const auto& user = user_zenoh_config();
  // A user file that fails to read fails the build, so no session starts on defaults its user
  // meant to change.
  if (!user) return session_config_protocol(user.error().to_string());
  return build_zenoh_session_config(ipv4_addresses, *user);
}

std::expected<Config, ClientError> build_zenoh_session_config(const std::vector<std::string>& ipv4_addresses,
                                                              const std::optional<UserConfig>& user) {
  Config c;
  if (auto ok = set(c, "listen/endpoints", kBaseListen, "Failed to set listen endpoints: {}"); !ok) return std::unexpected(ok.error());
  if (auto ok = set(c, "transport/unicast/lowlatency", "true", "Failed to set lowlatency config: {}"); !ok) return std::unexpected(ok.error());
  if (auto ok = set(c, "transport/unicast/qos/enabled", "false", "Failed to set qos config: {}"); !ok) return std::unexpected(ok.error());
  auto lease = std::to_string(zenoh_link_lease_ms().load());
  if (auto ok = set(c, "transport/link/tx/lease", lease, "Failed to set lease config: {}"); !ok) return std::unexpected(ok.error());
  if (auto ok = set_named(c, "transport/unicast/open_timeout", "2000"); !ok) return std::unexpected(ok.error());
  if (auto ok = set_named(c, "transport/unicast/accept_timeout", "2000"); !ok) return std::unexpected(ok.error());
  if (auto ok = apply_scouting_address(c, scouting_address_override()); !ok) return std::unexpected(ok.error());
  // The addresses go in as one quoted text joined by commas, not as a list. With none, the layer's
  // own choice of interface stands.
  if (!ipv4_addresses.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < ipv4_addresses.size(); ++i) joined += (i ? "," : "") + ipv4_addresses[i];
    if (auto ok = set(c, "scouting/multicast/interface", in_quotes(joined), "Failed to set scouting interface: {}"); !ok)
      return std::unexpected(ok.error());
  }
  // Applied after the steps above, so the user's settings meet the finished base. The builders
  // that call this one insert their keys later still.
  if (user) c.apply_user(*user);
  return c;
}

std::expected<Config, ClientError> build_zenoh_session_config() {
  return build_zenoh_session_config(local_ipv4_addresses());
}

// No address means the layer's default stays. The value goes in as given; parse_scouting_address
// is where the override was checked.
std::expected<void, ClientError> apply_scouting_address(Config& config, std::optional<std::string_view> address) {
  if (!address) return {};
  return set(config, "scouting/multicast/address", in_quotes(*address), "Failed to set scouting address: {}");
}

// Multicast is set explicitly both ways, so the caller's choice replaces whatever the common build
// left. Without an endpoint, the connect list is not touched.
std::expected<Config, ClientError> build_router_connect_config(std::optional<std::string_view> router_endpoint,
                                                               bool multicast) {
  auto c = build_zenoh_session_config();
  if (!c) return c;
  if (auto ok = set(*c, "scouting/multicast/enabled", multicast ? "true" : "false", "Failed to set scouting: {}"); !ok)
    return std::unexpected(ok.error());
  if (router_endpoint) {
    if (auto ok = set(*c, "connect/endpoints", json5_list({std::string(*router_endpoint)}), "Failed to set router endpoint: {}"); !ok)
      return std::unexpected(ok.error());
  }
  return c;
}

// Scouting stays on, but both ways of finding others, multicast and gossip, are limited to
// connecting to routers by themselves.
std::expected<Config, ClientError> build_sharing_session_config(std::optional<std::string_view> router_endpoint) {
  auto c = build_router_connect_config(router_endpoint, true);
  if (!c) return c;
  if (auto ok = set_named(*c, "scouting/multicast/autoconnect", R"(["router"])"); !ok) return std::unexpected(ok.error());
  if (auto ok = set_named(*c, "scouting/gossip/autoconnect", R"(["router"])"); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<Config, ClientError> build_router_mode_config(std::optional<std::string_view> listen_endpoint,
                                                            const std::vector<std::string>& connect_endpoints,
                                                            bool multicast) {
  auto c = build_zenoh_session_config();
  if (!c) return c;
  if (auto ok = set(*c, "mode", R"("router")", "Failed to set router mode: {}"); !ok) return std::unexpected(ok.error());
  // Without a listen endpoint the empty list replaces the loopback listener of the common build,
  // so this router accepts no links.
  auto listen = listen_endpoint ? json5_list({std::string(*listen_endpoint)}) : std::string("[]");
  if (auto ok = set(*c, "listen/endpoints", listen, "Failed to set listen endpoints: {}"); !ok) return std::unexpected(ok.error());
  if (!connect_endpoints.empty()) {
    if (auto ok = set(*c, "connect/endpoints", json5_list(connect_endpoints), "Failed to set connect endpoints: {}"); !ok)
      return std::unexpected(ok.error());
    c->mark_device_endpoints(connect_endpoints);  // the device's own endpoint, as its address named it
  }
  if (auto ok = set(*c, "scouting/multicast/enabled", multicast ? "true" : "false", "Failed to set scouting: {}"); !ok)
    return std::unexpected(ok.error());
  return c;
}

// The scope is "off" with an error text when no configuration can be built, "network" when
// multicast scouting is on or some endpoint is not loopback, and "loopback" otherwise. One connect
// endpoint on another host is enough for "network", even if every listener is on loopback.
SharingScope sharing_scope() {
  SharingScope out;
  const char* path = std::getenv(std::string(kUserConfigVariable).c_str());
  // Noted before the file is judged, so the report names it even when reading it failed.
  if (path != nullptr && *path != '\0') out.config_file = path;
  const auto& user = user_zenoh_config();
  if (!user) {
    out.scope = "off";
    out.error = user.error().to_string();
    return out;
  }
  auto c = build_zenoh_session_config();
  if (!c) {
    out.scope = "off";
    out.error = c.error().to_string();
    return out;
  }
  const auto s = c->settings();
  bool beyond = s.multicast.enabled;
  for (const auto& e : s.listen) {
    out.listen.push_back(e.text());
    beyond = beyond || !e.is_loopback();
  }
  // The user's own connect endpoints are kept in a list of their own, and both lists count towards
  // the scope.
  for (const auto* list : {&s.connect, &s.connect_from_user}) {
    for (const auto& e : *list) {
      out.connect.push_back(e.text());
      beyond = beyond || !e.is_loopback();
    }
  }
  out.multicast_scouting = s.multicast.enabled;
  out.scope = beyond ? "network" : "loopback";
  return out;
}

// Blank text counts as unset and gives no warning. A bad address or one that is not multicast is
// logged and gives nullopt too, so a typing error does not stop sessions from opening.
std::optional<std::string> parse_scouting_address(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view t = *value;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  auto sa = parse_socket_address(t);
  if (!sa) {
    rt::log::warn(kSessionConfigTarget, "{}={} is not a valid ip:port ({}); falling back to the default multicast scouting address",
                  kScoutingAddressVariable, debug_text(t), "invalid socket address syntax");
    return std::nullopt;
  }
  // IPv6 multicast starts with the byte 0xFF. For IPv4 the top four bits must be 1110, a first
  // octet of 224 to 239: 224 is 0xE0 and gives 0xE, while 192 is 0xC0, gives 0xC and is refused.
  bool multicast = sa->v6 ? sa->a6.s6_addr[0] == 0xFF : (ntohl(sa->a4.s_addr) >> 28) == 0xE;
  if (!multicast) {
    rt::log::warn(kSessionConfigTarget, "{}={} is not a multicast group address; falling back to the default multicast scouting address",
                  kScoutingAddressVariable, debug_text(t));
    return std::nullopt;
  }
  // The result is written anew from the parsed bytes, so it has one uniform spelling and holds
  // nothing that in_quotes would need escaped. The IPv6 length is enough for both families.
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->v6) {
    inet_ntop(AF_INET6, &sa->a6, text, sizeof text);
    return fmt::format("[{}]:{}", text, sa->port);
  }
  inet_ntop(AF_INET, &sa->a4, text, sizeof text);
  return fmt::format("{}:{}", text, sa->port);
}

// Worked out at the first call, so the warning or the notice of an override appears once, however
// many configurations are built.
const std::optional<std::string>& scouting_address_override() {
  static const std::optional<std::string> value = [] {
    const char* env = std::getenv(std::string(kScoutingAddressVariable).c_str());
    auto r = parse_scouting_address(env ? std::optional<std::string_view>(env) : std::nullopt);
    if (r) rt::log::info(kSessionConfigTarget, "multicast scouting address overridden to {} via {}", *r, kScoutingAddressVariable);
    return r;
  }();
  return value;
}

}  // namespace zarn::client::zenoh
