// The only file that sees the TOML library: it is heavy, and the rest of the SDK works on ParamTable.
#include <fmt/format.h>
#include <toml++/toml.h>

#include "params/toml_text.hpp"

namespace zarn::sdk {
namespace {

ParamDate to_date(const toml::date& d) { return {d.year, d.month, d.day}; }
ParamTime to_time(const toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }

// Declared ahead because tables and values convert each other recursively.
ParamValue to_value(const toml::node& node);

ParamTable to_table(const toml::table& t) {
  ParamTable out;
  for (const auto& [k, v] : t) out.emplace(std::string(k.str()), to_value(v));
  return out;
}

// The as_ calls return null for another node type, so each dereference relies on its case having
// matched the type first.
ParamValue to_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return to_table(*node.as_table());
    case toml::node_type::array: {
      ParamArray out;
      for (const auto& e : *node.as_array()) out.push_back(to_value(e));
      return out;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    // Which parts are set tells the four TOML kinds apart: a date alone, a time alone, both, or
    // both with an offset.
    case toml::node_type::date: return ParamDateTime{to_date(node.as_date()->get()), std::nullopt, std::nullopt};
    case toml::node_type::time: return ParamDateTime{std::nullopt, to_time(node.as_time()->get()), std::nullopt};
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      // Left empty for a local date-time, which is not the same as an offset of zero: 07:00Z gives
      // 0, +05:30 gives 330, and no suffix gives nothing.
      std::optional<std::int16_t> offset;
      if (dt.offset) offset = dt.offset->minutes;
      return ParamDateTime{to_date(dt.date), to_time(dt.time), offset};
    }
    case toml::node_type::none: break;
  }
  return ParamTable{};
}

}  // namespace

std::expected<ParamTable, std::string> read_toml_document(std::string_view text) {
  try {
    // Throws on malformed text, which the handler below turns into an error. The conversion copies
    // keys and values, so the result does not depend on the parsed document.
    const toml::table doc = toml::parse(text);
    return to_table(doc);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
  }
}

}  // namespace zarn::sdk
