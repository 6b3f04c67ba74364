/*
 * Turns the text form of a fault rule into a ReplyRule or a StreamRule. Both parsers hand
 * each_item() a callback that handles one key and returns false to refuse it; the walk then stops
 * and its error text comes back instead of a rule. Fields that no item names keep their defaults,
 * so empty text gives a default rule, and a repeated key keeps its last value.
 */
#include "zarn/sim/faults.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "number_text.hpp"
#include "zarn/client/message_types.hpp"

namespace zarn::sim {

// Defaulted here instead of in the class, so the code that copies, moves and destroys the members
// is generated in this one source file.
Faults::Faults() = default;
Faults::Faults(const Faults&) = default;
Faults::Faults(Faults&&) noexcept = default;
Faults& Faults::operator=(const Faults&) = default;
Faults& Faults::operator=(Faults&&) noexcept = default;
Faults::~Faults() = default;

namespace {

struct NamedType {
  std::string_view name;
  std::uint8_t type;
};

// The array size is written out, so a new request name needs the count raised as well.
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

// Two digits make one byte, so "a55a" gives A5 5A. Empty text and an odd number of digits are
// refused.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // from_chars stops at the first character that is not a digit and still reports success, so
    // "1g" is caught only by the end check.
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

// Calls item(key, value, has_value, bad) for each comma-separated item of `rules`; the first item refused
// ends the walk with "bad fault rule item '<item>'".
template <class Item>
std::expected<void, std::string> each_item(std::string_view rules, Item&& item) {
  while (!rules.empty()) {
    const std::size_t comma = rules.find(',');
    const std::string_view text = rules.substr(0, comma);
    // Cutting the item off first guarantees that the loop ends. A trailing comma leaves nothing to
    // walk and is accepted, while a doubled comma yields an empty key, which both callbacks
    // refuse.
    rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
    // Only the first '=' splits, so a value may contain further ones but never a comma.
    const std::size_t eq = text.find('=');
    const std::string_view key = text.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
    if (!item(key, value, eq != std::string_view::npos)) {
      return std::unexpected("bad fault rule item '" + std::string(text) + "'");
    }
  }
  return {};
}

}  // namespace

std::string_view to_string(LinkKind k) {
  switch (k) {
    case LinkKind::Udp: return "udp";
    case LinkKind::Discovery: return "discovery";
    case LinkKind::Serial: return "serial";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::optional<std::uint8_t> parse_request_type(std::string_view name) {
  for (const auto& t : kRequestTypes) {
    if (t.name == name) return t.type;
  }
  // A type without a name in the table can still be given by its number.
  return parse_number<std::uint8_t>(name);
}

std::expected<ReplyRule, std::string> parse_reply_rule(std::string_view rules) {
  ReplyRule rule;
  auto ok = each_item(rules, [&](std::string_view key, std::string_view value, bool has_value) {
    // T is deduced from the field passed in, so each number is parsed as its field's own type. A
    // key without a value clears the field and is refused.
    auto number = [&]<class T>(std::optional<T>& out) {
      out = has_value ? parse_number<T>(value) : std::nullopt;
      return out.has_value();
    };
    if (key == "type") {
      rule.request_type = has_value ? parse_request_type(value) : std::nullopt;
      return rule.request_type.has_value();
    }
    if (key == "link") {
      // A bare "link" arrives with an empty value, which matches no link name and is refused.
      rule.link = parse_link(value);
      return rule.link.has_value();
    }
    if (key == "nth") {
      std::optional<std::uint32_t> n;
      if (!number(n)) return false;
      rule.nth = *n;
      return true;
    }
    if (key == "delay") {
      std::optional<std::uint32_t> ms;
      if (!number(ms)) return false;
      // A delay of 0 parses, but merge() in fault_state.cpp treats it as no delay given.
      rule.delay = std::chrono::milliseconds(*ms);
      return true;
    }
    if (key == "status") return number(rule.status);
    if (key == "reply-type") return number(rule.reply_type);
    if (key == "truncate") return number(rule.truncate);
    if (key == "version") return number(rule.version);
    if (key == "noise") {
      auto bytes = parse_hex_bytes(value);
      if (!bytes) return false;
      rule.noise = std::move(*bytes);
      return true;
    }
    // The keys below are switches that take no value: "drop" is accepted, "drop=1" and even
    // "drop=" are refused.
    if (has_value) return false;
    // The assignment yields true, so setting the flag also accepts the item.
    if (key == "drop") return rule.drop = true;
    if (key == "bad-crc") return rule.bad_crc = true;
    if (key == "false-magic") return rule.false_magic = true;
    if (key == "split") return rule.split = true;
    if (key == "two-in-one-write") return rule.two_in_one_write = true;
    return false;
  });
  if (!ok) return std::unexpected(ok.error());
  return rule;
}

std::expected<StreamRule, std::string> parse_stream_rule(std::string_view rules) {
  StreamRule rule;
  auto ok = each_item(rules, [&](std::string_view key, std::string_view value, bool has_value) {
    // Writes the field only when the number parses, so a refused item leaves the previous value in
    // place.
    auto count = [&](std::uint32_t& out) {
      auto n = has_value ? parse_number<std::uint32_t>(value) : std::nullopt;
      if (n) out = *n;
      return n.has_value();
    };
    if (key == "topic") {
      // Refuses both "topic" and "topic=", since neither names a topic.
      if (value.empty()) return false;
      rule.topic = std::string(value);
      return true;
    }
    if (key == "nth") return count(rule.nth);
    if (key == "every") return count(rule.every);
    if (key == "lose-fragment") {
      rule.lose_fragment = has_value ? parse_number<std::uint16_t>(value) : std::nullopt;
      return rule.lose_fragment.has_value();
    }
    if (has_value) return false;
    if (key == "drop") return rule.drop = true;
    if (key == "reorder") return rule.reorder = true;
    if (key == "stop") return rule.stop = true;
    return false;
  });
  if (!ok) return std::unexpected(ok.error());
  return rule;
}

}  // namespace zarn::sim
