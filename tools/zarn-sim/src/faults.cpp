#include "zarn/sim/faults.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "zarn/client/message_types.hpp"

namespace zarn::sim {
namespace {

struct NamedType {
  std::string_view name;
  std::uint8_t type;
};

constexpr std::array<NamedType, 13> kRequestTypes{{
    {"discover", client::msg::DISCOVER},
    {"hello", client::msg::HELLO},
    {"heartbeat", client::msg::HEARTBEAT},
    {"disconnect", client::msg::DISCONNECT},
    {"node-types", client::msg::NODE_TYPES},
    {"nodes", client::msg::NODES},
    {"time-sync", client::msg::TIME_SYNC},
    {"time-offset", client::msg::TIME_OFFSET},
    {"get", client::msg::GET},
    {"set", client::msg::SET},
    {"pub", client::msg::PUB},
    {"sub", client::msg::SUB},
    {"cancel", client::msg::CANCEL},
}};

template <class T>
std::optional<T> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::optional<LinkKind> parse_link(std::string_view text) {
  if (text == "udp") return LinkKind::Udp;
  if (text == "discovery") return LinkKind::Discovery;
  if (text == "serial" || text == "pty") return LinkKind::Serial;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(LinkKind k) {
  switch (k) {
    case LinkKind::Udp: return "udp";
    case LinkKind::Discovery: return "discovery";
    case LinkKind::Serial: return "serial";
  }
  return "?";
}

std::optional<std::uint8_t> parse_request_type(std::string_view name) {
  for (const auto& t : kRequestTypes) {
    if (t.name == name) return t.type;
  }
  return parse_number<std::uint8_t>(name);
}

std::expected<ReplyRule, std::string> parse_reply_rule(std::string_view spec) {
  ReplyRule rule;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    const std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);

    const std::size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;
    auto bad = [&] { return std::unexpected("bad fault rule item '" + std::string(item) + "'"); };
    auto number = [&]<class T>(std::optional<T>& out) {
      out = has_value ? parse_number<T>(value) : std::nullopt;
      return out.has_value();
    };

    if (key == "type") {
      rule.request_type = has_value ? parse_request_type(value) : std::nullopt;
      if (!rule.request_type) return bad();
    } else if (key == "link") {
      rule.link = parse_link(value);
      if (!rule.link) return bad();
    } else if (key == "nth") {
      std::optional<std::uint32_t> n;
      if (!number(n)) return bad();
      rule.nth = *n;
    } else if (key == "delay") {
      std::optional<std::uint32_t> ms;
      if (!number(ms)) return bad();
      rule.delay = std::chrono::milliseconds(*ms);
    } else if (key == "status") {
      if (!number(rule.status)) return bad();
    } else if (key == "reply-type") {
      if (!number(rule.reply_type)) return bad();
    } else if (key == "truncate") {
      if (!number(rule.truncate)) return bad();
    } else if (key == "version") {
      if (!number(rule.version)) return bad();
    } else if (key == "noise") {
      auto bytes = parse_hex_bytes(value);
      if (!bytes) return bad();
      rule.noise = std::move(*bytes);
    } else if (!has_value && key == "drop") {
      rule.drop = true;
    } else if (!has_value && key == "bad-crc") {
      rule.bad_crc = true;
    } else if (!has_value && key == "false-magic") {
      rule.false_magic = true;
    } else if (!has_value && key == "split") {
      rule.split = true;
    } else if (!has_value && key == "two-in-one-write") {
      rule.two_in_one_write = true;
    } else {
      return bad();
    }
  }
  return rule;
}

}  // namespace zarn::sim
