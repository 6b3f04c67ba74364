// The serial-number rules: which model a serial number names, and whether that agrees with the device.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "zarn/sdk/model_assets.hpp"

namespace zarn::sdk::model_assets {
namespace {

// Both anchoring options make the pattern cover the whole text, even if it lacks "^" or "$". They
// also stop "$" from accepting a newline left at the end. The caller owns the returned code.
pcre2_code* compile(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset,
                                   nullptr);
  if (code == nullptr) {
    // The rules are built in: a pattern that does not compile is a defect of the program.
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    std::fprintf(stderr, "serial-number rule pattern %s does not compile: %s\n", pattern.c_str(),
                 reinterpret_cast<const char*>(text));
    std::abort();
  }
  return code;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would be found at every position, and the loop would not end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Trims blanks at both ends and raises ASCII letters only, independent of the locale: " zh1j0a\n"
// becomes "ZH1J0A". Blanks inside are kept. Text of nothing but blanks gives an empty string.
std::string normalise_serial(std::string_view serial) {
  const auto first = serial.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  std::string out(serial.substr(first, serial.find_last_not_of(" \t\r\n\v\f") - first + 1));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Two kinds of absence are kept apart: a null pointer means that the pattern has no such group, an
// empty optional that the group took no part in the match. Callers have to test both.
const std::optional<std::string>* capture(const std::vector<NamedCapture>& captures, std::string_view name) {
  for (const auto& [group, text] : captures) {
    if (group == name) return &text;
  }
  return nullptr;
}

// The counterpart of parse_hand_side. The words must equal the names in the side table, because
// select_model_for_device compares them as text.
std::string_view side_name_of(HandSide side) {
  switch (side) {
    case HandSide::Left: return "left";
    case HandSide::Right: return "right";
    case HandSide::Neither: break;
  }
  return "unknown";
}

}  // namespace

// code_ is compiled from the stored pattern, as `rule` has been moved from by then. This needs
// rule_ to be declared before code_, since members are initialised in declaration order.
CompiledSnRule::CompiledSnRule(SnUrdfRule rule) : rule_(std::move(rule)), code_(compile(rule_.pattern)) {}
// The source gives up its code, so the pattern is freed once. A moved-from rule may be destroyed,
// as freeing a null code does nothing, but must not be matched.
CompiledSnRule::CompiledSnRule(CompiledSnRule&& other) noexcept
    : rule_(std::move(other.rule_)), code_(std::exchange(other.code_, nullptr)) {}
CompiledSnRule::~CompiledSnRule() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// The named groups of a full match in the order of their numbers, or nothing. Text that is not
// valid UTF-8 makes pcre2_match return a negative code and so counts as no match.
std::optional<std::vector<NamedCapture>> CompiledSnRule::match(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  std::optional<std::vector<NamedCapture>> out;
  if (rc >= 0) {
    out.emplace();
    // Pairs of start and end offsets, indexed by group number. For "ZH2JA00" plus nine more
    // characters under the hand2 pattern, pair 0 is 0 to 16, `side` 3 to 4 and `code` 4 to 7.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::uint32_t count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::pair<int, NamedCapture>> groups;
    for (std::uint32_t i = 0; i < count; ++i) {
      PCRE2_SPTR entry = table + i * entry_size;
      // A name table entry holds the group number in two bytes, high byte first, and then the name
      // ending in a zero.
      const int number = (entry[0] << 8) | entry[1];
      std::optional<std::string> value;
      // rc is one more than the highest group that took part, so groups from rc on are unset. A
      // lower group can be unset too, for instance in an alternative not taken, hence the second
      // test.
      if (number < rc && ovector[2 * number] != PCRE2_UNSET) {
        value = std::string(text.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]));
      }
      groups.push_back({number, {reinterpret_cast<const char*>(entry + 2), std::move(value)}});
    }
    // PCRE2 keeps the name table in alphabetical order, `code` before `side`; sorting by number
    // restores the order of the pattern.
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& g : groups) out->push_back(std::move(g.second));
  }
  pcre2_match_data_free(data);
  return out;
}

// Pairs of side letter and side name. The rules look up the name by letter, expand_side_template
// the letter by name, so both columns should stay unique.
const SideTable& builtin_side_table() {
  static const SideTable table = {{"J", "left"}, {"K", "right"}};
  return table;
}

// Built once, at the first call, and shared from then on. The patterns start with different fixed
// text, so no serial number matches two of them; a new rule has to keep that up, or match_sn_rules
// reports an error.
const std::vector<CompiledSnRule>& compiled_sn_rules() {
  static const std::vector<CompiledSnRule> rules = [] {
    std::vector<CompiledSnRule> out;
    out.emplace_back(SnUrdfRule{.name = "hand1",
                                .product = "hand1",
                                .pattern = "^ZH1(?P<side>[JK])[A-Z0-9]{12}$",
                                .placeholders = {"side"},
                                .address_template = "hand/body/urdf/{side}.urdf"});
    // Codes A00 and A01 name their address. E16 is listed without one and so takes the default, as
    // an unlisted code does.
    out.emplace_back(SnUrdfRule{.name = "hand2",
                                .product = "hand2",
                                .pattern = "^ZH2(?P<side>[JK])(?P<code>[A-Z0-9]{3})[A-Z0-9]{9}$",
                                .placeholders = {"side"},
                                .code_group = "code",
                                .code_addresses = {{"A00", "hand2/hand2_2/body/urdf/{side}.urdf"},
                                                   {"A01", "hand2/hand2_2/body/urdf/{side}.urdf"},
                                                   {"E16", std::nullopt}},
                                .default_address = "hand2/hand2_2/body/urdf/{side}.urdf"});
    out.emplace_back(SnUrdfRule{.name = "glove",
                                .product = "glove",
                                .pattern = "^ZG1(?P<side>[JK])[A-Z0-9]{12}$",
                                .placeholders = {"side"},
                                .address_template = "glove/body/urdf/{side}.urdf"});
    return out;
  }();
  return rules;
}

HandSide parse_hand_side(std::string_view side) {
  if (side == "left") return HandSide::Left;
  if (side == "right") return HandSide::Right;
  return HandSide::Neither;
}

std::string expand_serial_rule_template(std::string_view address, std::string_view side_name,
                                        const std::optional<std::string>& side_letter,
                                        const std::vector<NamedCapture>& captures,
                                        const std::vector<std::string>& placeholders) {
  std::string out(address);
  // The side name goes in before the captures. The rules list "side" as a placeholder too, and in
  // the other order "{side}" would become the letter "J" instead of "left".
  replace_all(out, "{side}", side_name);
  if (side_letter) replace_all(out, "{side_code}", *side_letter);
  for (const std::string& name : placeholders) {
    const auto* value = capture(captures, name);
    if (value != nullptr && *value) replace_all(out, "{" + name + "}", **value);
  }
  return out;
}

// For use without a matched serial number: only the side is known. An address that still holds a
// brace afterwards depends on some other capture and is given up.
std::optional<std::string> expand_side_template(std::string_view address, std::string_view side_name,
                                                const SideTable& sides) {
  std::string out(address);
  replace_all(out, "{side}", side_name);
  const auto pair = std::find_if(sides.begin(), sides.end(), [&](const auto& p) { return p.second == side_name; });
  if (pair != sides.end()) replace_all(out, "{side_code}", pair->first);
  if (out.find_first_of("{}") != std::string::npos) return std::nullopt;
  return out;
}

// Tries every rule instead of stopping at the first match, so that an ambiguous serial number is
// an error and the order of the rules does not matter.
std::expected<SnModelSelection, ModelAssetError> match_sn_rules(std::string_view serial,
                                                                const std::vector<CompiledSnRule>& rules,
                                                                const SideTable& sides) {
  const std::string normal = normalise_serial(serial);
  const CompiledSnRule* matched = nullptr;
  std::vector<NamedCapture> captures;
  for (const CompiledSnRule& rule : rules) {
    auto m = rule.match(normal);
    if (!m) continue;
    if (matched != nullptr) return std::unexpected(MultipleRulesMatched{normal});
    matched = &rule;
    captures = std::move(*m);
  }
  if (matched == nullptr) return std::unexpected(NoRuleMatched{normal});
  const SnUrdfRule& rule = matched->rule();

  std::string side = "unknown";
  std::optional<std::string> side_letter;
  if (const auto* letter = capture(captures, "side"); letter != nullptr && *letter) {
    side_letter = **letter;
    const auto pair = std::find_if(sides.begin(), sides.end(), [&](const auto& p) { return p.first == **letter; });
    // A letter missing from the table stands as the side name itself; parse_hand_side later turns
    // it into Neither.
    side = pair != sides.end() ? pair->second : **letter;
  }

  // The default stands until something more exact is found. A fixed template comes first, then the
  // code list. For hand2, A00 takes its listed address with used_default false, while E16 and an
  // unlisted B07 keep the default with the flag true.
  std::optional<std::string> address = rule.default_address;
  bool used_default = true;
  if (rule.address_template) {
    address = rule.address_template;
    used_default = false;
  } else if (rule.code_group) {
    if (const auto* code = capture(captures, *rule.code_group); code != nullptr && *code) {
      const auto listed = std::find_if(rule.code_addresses.begin(), rule.code_addresses.end(),
                                       [&](const CodeAddress& c) { return c.code == **code; });
      if (listed != rule.code_addresses.end() && listed->address) {
        address = listed->address;
        used_default = false;
      }
    }
  }
  // A missing address stays missing. The hand1 and glove rules set no default, so their
  // default_path is empty and one address is left to try.
  auto expand = [&](const std::optional<std::string>& a) -> std::optional<std::string> {
    if (!a) return std::nullopt;
    return expand_serial_rule_template(*a, side, side_letter, captures, rule.placeholders);
  };
  return SnModelSelection{.rule = rule.name,
                          .side = side,
                          .serial = normal,
                          .urdf_path = expand(address),
                          .default_path = expand(rule.default_address),
                          .reason = std::nullopt,
                          .product = rule.product,
                          .used_default = used_default};
}

std::expected<SnModelSelection, ModelAssetError> match_sn_builtin(std::string_view serial) {
  return match_sn_rules(serial, compiled_sn_rules(), builtin_side_table());
}

// The keys must equal the `product` texts of the rules, as select_model_for_device compares the
// two. The side goes into the error text and has no effect on the key.
std::expected<std::string, ModelAssetError> product_key(std::uint8_t device_type_code, HandSide side) {
  switch (device_type_code) {
    case 1: return "glove";
    case 2: return "hand2";
    case 3: return "hand1";
    default: break;
  }
  return std::unexpected(
      FallbackAssetMissing{"device type " + std::to_string(device_type_code), std::string(side_name_of(side))});
}

// The connected device has the last word: the serial number's selection is used if product and
// side both agree with it. Otherwise the product's default address is taken, and `reason` records
// why.
std::expected<SnModelSelection, ModelAssetError> select_model_for_device(std::string_view serial,
                                                                         std::uint8_t device_type_code,
                                                                         HandSide side,
                                                                         const std::vector<CompiledSnRule>& rules,
                                                                         const SideTable& sides) {
  auto product = product_key(device_type_code, side);
  if (!product) return std::unexpected(std::move(product).error());
  const std::string side_name(side_name_of(side));

  auto matched = match_sn_rules(serial, rules, sides);
  if (matched && matched->product == *product && matched->side == side_name) return matched;

  std::optional<std::string> address;
  std::size_t found = 0;
  for (const CompiledSnRule& rule : rules) {
    if (rule.rule().product != *product || !rule.rule().default_address) continue;
    if (auto expanded = expand_side_template(*rule.rule().default_address, side_name, sides)) {
      address = std::move(expanded);
      ++found;
    }
  }
  // The default counts if exactly one rule of the product offers it. With none, as for hand1, or
  // several, both paths stay empty, and the caller is left with the built-in model.
  if (found != 1) address.reset();
  return SnModelSelection{
      .rule = *product + "-default",
      .side = side_name,
      .serial = normalise_serial(serial),
      .urdf_path = address,
      .default_path = address,
      .reason = matched ? std::string("SN model rule disagrees with the connected device identity")
                        : to_string(matched.error()),
      .product = *product,
      .used_default = true,
  };
}

}  // namespace zarn::sdk::model_assets
