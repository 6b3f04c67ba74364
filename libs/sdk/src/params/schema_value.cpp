#include "zarn/sdk/params/schema_value.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

namespace zarn::sdk {
namespace {

namespace json = core::json;

// Shortest text that reads back as the same double, and reads as a float (never as an integer).
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

bool is_integer_text(const std::string& s) { return s.find_first_of(".eE") == std::string::npos; }

}  // namespace

json::Value param_to_json(const ParamValue& v) {
  return std::visit(
      [&](const auto& x) -> json::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return json::Value(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) return json::Value::number(std::to_string(x));
        else if constexpr (std::is_same_v<X, double>) {
          // This value only feeds the schema readers, whose float parser takes these texts: a stored NaN or
          // infinity reads back as a float, and as no other type.
          if (std::isnan(x)) return json::Value::number("nan");
          if (std::isinf(x)) return json::Value::number(x < 0 ? "-inf" : "inf");
          return json::Value::number(float_text(x));
        } else if constexpr (std::is_same_v<X, bool>) return json::Value(x);
        else if constexpr (std::is_same_v<X, ParamDateTime>) return json::Value(to_inline_toml(v));
        else if constexpr (std::is_same_v<X, ParamArray>) {
          json::Array out;
          out.reserve(x.size());
          for (const auto& e : x) out.push_back(param_to_json(e));
          return json::Value(std::move(out));
        } else {
          json::Object out;
          for (const auto& [k, e] : x) out.emplace(k, param_to_json(e));
          return json::Value(std::move(out));
        }
      },
      v.storage());
}

std::expected<ParamValue, std::string> json_to_param(const json::Value& v) {
  if (v.is_null()) return std::unexpected("unsupported None value");
  if (v.is_bool()) return ParamValue(v.as_bool());
  if (v.is_string()) return ParamValue(v.as_string());
  if (v.is_number()) {
    const std::string& text = v.as_number().text;
    if (is_integer_text(text)) {
      std::int64_t i = 0;
      try {
        std::size_t used = 0;
        i = std::stoll(text, &used);
        if (used == text.size()) return ParamValue(i);
      } catch (const std::exception&) {
      }
      return std::unexpected("integer " + text + " does not fit a TOML integer");
    }
    try {
      return ParamValue(std::stod(text));
    } catch (const std::exception&) {
      return std::unexpected("number " + text + " is no TOML float");
    }
  }
  if (v.is_array()) {
    ParamArray out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto p = json_to_param(e);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
    }
    return ParamValue(std::move(out));
  }
  ParamTable out;
  for (const auto& [k, e] : v.as_object()) {
    auto p = json_to_param(e);
    if (!p) return std::unexpected(p.error());
    out.emplace(k, std::move(*p));
  }
  return ParamValue(std::move(out));
}

}  // namespace zarn::sdk
