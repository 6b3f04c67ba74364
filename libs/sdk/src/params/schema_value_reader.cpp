// Reading a parameter value by a type's descriptor. Every check and every error text is made here; what comes
// out is a JSON value in the exact terms of T's own JSON-value reader (numbers in their exact or shortest
// round-trip digits, records as objects), which then only fills T.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "zarn/core/json/display.hpp"
#include "zarn/core/json/range_error.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/schemas/reader_texts.hpp"
#include "zarn/sdk/params/schema_value.hpp"

namespace zarn::sdk {

std::string TomlDecodeError::to_string() const {
  std::string out = message + "\n";
  if (!key_path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < key_path.size(); ++i) {
      if (i > 0) out += '.';
      out += key_path[i];
    }
    out += "`\n";
  }
  return out;
}

namespace detail {
namespace {

namespace json = core::json;
using core::schemas::FieldDescriptor;
using core::schemas::Kind;
using core::schemas::TypeDescriptor;

using Result = std::expected<json::Value, TomlDecodeError>;

Result fail(std::string message) { return std::unexpected(TomlDecodeError{std::move(message), {}}); }

class Reader {
 public:
  explicit Reader(ParamReadMode mode) : mode_(mode) {}

  Result read(const ParamValue& v, const TypeDescriptor& t) const {
    switch (t.kind) {
      case Kind::U8: return unsigned_integer(v, t, std::numeric_limits<std::uint8_t>::max());
      case Kind::U16: return unsigned_integer(v, t, std::numeric_limits<std::uint16_t>::max());
      case Kind::U32: return unsigned_integer(v, t, std::numeric_limits<std::uint32_t>::max());
      case Kind::U64: return unsigned_integer(v, t, std::numeric_limits<std::uint64_t>::max());
      case Kind::I8: return signed_integer<std::int8_t>(v, t);
      case Kind::I16: return signed_integer<std::int16_t>(v, t);
      case Kind::I32: return signed_integer<std::int32_t>(v, t);
      case Kind::I64: return signed_integer<std::int64_t>(v, t);
      case Kind::F32: return f32(v);
      case Kind::F64: return f64(v);
      case Kind::Bool:
        if (const bool* b = v.get_if<bool>()) return json::Value(*b);
        return invalid_type(v, "a boolean");
      case Kind::String: return string(v);
      case Kind::List: return list(v, t);
      case Kind::Array: return fixed_array(v, t);
      case Kind::Optional: return read(v, *t.element);  // present: TOML has no null
      case Kind::Record: return record(v, t);
      case Kind::Enum: return enumeration(v, t);
      default: return fail("no parameter form for " + t.qualified_name);
    }
  }

 private:
  // "integer `3`", "floating point `1.0`", "boolean `true`", "string \"x\"", "sequence", "map"; a date-time as
  // the string of its text, or in the strict mode as "date-time `<text>`".
  std::string found_word(const ParamValue& v) const {
    return std::visit(
        [&](const auto& x) -> std::string {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::string>) return core::schemas::found_string_word(x);
          else if constexpr (std::is_same_v<X, std::int64_t>) return "integer `" + std::to_string(x) + "`";
          else if constexpr (std::is_same_v<X, double>) return "floating point `" + json::display_float(x) + "`";
          else if constexpr (std::is_same_v<X, bool>) return x ? "boolean `true`" : "boolean `false`";
          else if constexpr (std::is_same_v<X, ParamDateTime>) {
            const std::string text = to_inline_toml(v);
            return mode_ == ParamReadMode::Strict ? "date-time `" + text + "`" : core::schemas::found_string_word(text);
          } else if constexpr (std::is_same_v<X, ParamArray>) return "sequence";
          else return "map";
        },
        v.storage());
  }

  Result invalid_type(const ParamValue& v, std::string_view expected) const {
    return fail("invalid type: " + found_word(v) + ", expected " + std::string(expected));
  }
  Result invalid_value(const ParamValue& v, std::string_view expected) const {
    return fail("invalid value: " + found_word(v) + ", expected " + std::string(expected));
  }

  Result unsigned_integer(const ParamValue& v, const TypeDescriptor& t, std::uint64_t max) const {
    const auto* i = v.get_if<std::int64_t>();
    if (i == nullptr) return invalid_type(v, t.name);
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return invalid_value(v, t.name);
    return json::Value::number(std::to_string(*i));
  }

  template <class I>
  Result signed_integer(const ParamValue& v, const TypeDescriptor& t) const {
    const auto* i = v.get_if<std::int64_t>();
    if (i == nullptr) return invalid_type(v, t.name);
    if (*i < std::numeric_limits<I>::min() || *i > std::numeric_limits<I>::max()) return invalid_value(v, t.name);
    return json::Value::number(std::to_string(*i));
  }

  // Shortest round-trip digits at F's own precision; the names the JSON reader's number parser takes for the
  // rest, signs kept.
  template <class F>
  static json::Value float_value(F f) {
    if (std::isnan(f)) return json::Value::number(std::signbit(f) ? "-nan" : "nan");
    if (std::isinf(f)) return json::Value::number(f < 0 ? "-inf" : "inf");
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, f);
    return json::Value::number(std::string(buf, res.ptr));
  }

  Result f32(const ParamValue& v) const {
    if (const auto* i = v.get_if<std::int64_t>()) return float_value(static_cast<float>(*i));
    const auto* d = v.get_if<double>();
    if (d == nullptr) return invalid_type(v, "f32");
    // Narrowed by hand: a NaN keeps its sign and an infinity stays one; a finite value beyond the f32 range is
    // refused, as the infinity it would become could not be written back as the number it was.
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    float f = 0;
    if (std::isnan(*d)) f = std::signbit(*d) ? -kNan : kNan;
    else if (std::isinf(*d)) f = *d < 0 ? -kInf : kInf;
    else if (std::fabs(*d) <= std::numeric_limits<float>::max()) f = static_cast<float>(*d);
    else return fail(json::float_range_message(json::format_f64(*d), "f32"));
    return float_value(f);
  }

  Result f64(const ParamValue& v) const {
    if (const auto* i = v.get_if<std::int64_t>()) return float_value(static_cast<double>(*i));
    if (const auto* d = v.get_if<double>()) return float_value(*d);
    return invalid_type(v, "f64");
  }

  Result string(const ParamValue& v) const {
    if (const auto* s = v.get_if<std::string>()) return json::Value(*s);
    if (v.get_if<ParamDateTime>() != nullptr && mode_ == ParamReadMode::Lenient) return json::Value(to_inline_toml(v));
    return invalid_type(v, "a string");
  }

  Result list(const ParamValue& v, const TypeDescriptor& t) const {
    const auto* a = v.get_if<ParamArray>();
    if (a == nullptr) return invalid_type(v, "a sequence");
    json::Array out;
    out.reserve(std::min(a->size(), (std::size_t{1} << 20) / sizeof(json::Value)));
    for (const auto& e : *a) {
      auto r = read(e, *t.element);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return json::Value(std::move(out));
  }

  // The elements present are read first; then a length other than N fails.
  Result fixed_array(const ParamValue& v, const TypeDescriptor& t) const {
    const auto* a = v.get_if<ParamArray>();
    if (a == nullptr) return invalid_type(v, "an array of length " + std::to_string(t.length));
    json::Array out;
    out.reserve(std::min(a->size(), t.length));
    for (std::size_t i = 0; i < a->size() && i < t.length; ++i) {
      auto r = read((*a)[i], *t.element);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    if (a->size() < t.length) {
      return fail("invalid length " + std::to_string(a->size()) + ", expected an array of length " +
                  std::to_string(t.length));
    }
    if (a->size() > t.length) return fail("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
    return json::Value(std::move(out));
  }

  // A field that may be left out: an optional (absent reads as none) or one with a declared default.
  static bool may_be_absent(const FieldDescriptor& f) { return f.has_default || f.type->kind == Kind::Optional; }

  Result record(const ParamValue& v, const TypeDescriptor& t) const {
    const std::string name = "struct " + std::string(t.name);
    json::Object out;
    if (const auto* table = v.get_if<ParamTable>()) {
      // Members in ascending key order; the first failing member wins and names its key.
      std::vector<bool> seen(t.fields.size());
      for (const auto& [key, member] : *table) {
        const auto it = std::find_if(t.fields.begin(), t.fields.end(), [&](const auto& f) { return f.key == key; });
        if (it == t.fields.end()) continue;
        seen[static_cast<std::size_t>(it - t.fields.begin())] = true;
        auto r = read(member, *it->type);
        if (!r) {
          r.error().key_path.insert(r.error().key_path.begin(), key);
          return r;
        }
        out.emplace(key, std::move(*r));
      }
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (!seen[i] && !may_be_absent(t.fields[i])) return fail("missing field `" + std::string(t.fields[i].key) + "`");
      }
      return json::Value(std::move(out));
    }
    if (const auto* a = v.get_if<ParamArray>()) {
      const std::size_t n = t.fields.size();
      for (std::size_t i = 0; i < n; ++i) {
        const FieldDescriptor& f = t.fields[i];
        if (i >= a->size()) {
          if (may_be_absent(f)) continue;
          return fail("invalid length " + std::to_string(i) + ", expected " + name + " with " + std::to_string(n) +
                      (n == 1 ? " element" : " elements"));
        }
        auto r = read((*a)[i], *f.type);
        if (!r) return r;
        out.emplace(std::string(f.key), std::move(*r));
      }
      if (a->size() > n) return fail("invalid length " + std::to_string(a->size()) + ", expected fewer elements in array");
      return json::Value(std::move(out));
    }
    return invalid_type(v, name);
  }

  Result enumeration(const ParamValue& v, const TypeDescriptor& t) const {
    const auto* s = v.get_if<std::string>();
    if (s == nullptr) return invalid_type(v, "enum " + std::string(t.name));
    const bool known = std::any_of(t.variants.begin(), t.variants.end(), [&](const auto& x) { return x.name == *s; });
    if (!known) return fail(core::schemas::unknown_variant_message(*s, t.variants));
    return json::Value(*s);
  }

  ParamReadMode mode_;
};

}  // namespace

std::expected<core::json::Value, TomlDecodeError> param_value_as_json(const ParamValue& value,
                                                                      const core::schemas::TypeDescriptor& type,
                                                                      ParamReadMode mode) {
  return Reader(mode).read(value, type);
}

std::expected<void, TomlDecodeError> read_param_value_into(const ParamValue& value,
                                                           const core::schemas::TypeDescriptor& type,
                                                           decltype(core::schemas::SchemaOps::from_value) from_value,
                                                           void* out, ParamReadMode mode) {
  auto json = param_value_as_json(value, type, mode);
  if (!json) return std::unexpected(std::move(json.error()));
  std::string error;
  if (!from_value(*json, out, error)) return std::unexpected(TomlDecodeError{std::move(error), {}});
  return {};
}

}  // namespace detail
}  // namespace zarn::sdk
