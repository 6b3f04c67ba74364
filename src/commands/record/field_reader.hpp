#pragma once
// Reading a record back by the same `fields()` that write it, strictly: the text is parsed refusing a key given
// twice ("duplicate field `k`"), every key the record declares must be there ("missing field `k`") unless it is
// optional or read with its default (Rule::DefaultWhenMissing), each value must have the member's type
// ("invalid value for field `k`"), and keys the record does not declare are ignored.
//
//   auto m = read_record<RecordingManifest>(text);   // std::expected<RecordingManifest, std::string>
//
// Enumerations read through `bool from_text(std::string_view, E&)`, found beside their to_string.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "report/fields.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::cli::record::detail {

using core::json::Value;

template <class T>
concept FieldRecord = requires { T::fields(); };

template <class T>
bool read_json(const Value& v, T& out, std::string& error);

inline bool read_scalar(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}
inline bool read_scalar(const Value& v, bool& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}
inline bool read_scalar(const Value& v, double& out) {
  if (!v.is_number()) return false;
  const std::string& t = v.as_number().text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc{} && end == t.data() + t.size();
}
// Whole non-negative numbers in range only: 1.5, -1 and 2^32 for a u32 are refused, never truncated.
template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>)
bool read_scalar(const Value& v, U& out) {
  if (!v.is_number()) return false;
  const std::string& t = v.as_number().text;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size() || n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}
template <class E>
  requires std::is_enum_v<E>
bool read_scalar(const Value& v, E& out) {
  return v.is_string() && from_text(v.as_string(), out);
}

template <FieldRecord R>
bool read_fields(const Value& v, R& out, std::string& error) {
  if (!v.is_object()) {
    error = "invalid type: expected an object";
    return false;
  }
  const auto& object = v.as_object();
  bool ok = true;
  const auto one = [&](const auto& f) {
    if constexpr (requires { f.member; }) {
      if (!ok) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      const auto it = object.find(f.key);
      if (it == object.end()) {
        if constexpr (!requires(M m) { m.has_value(); }) {
          if (f.rule != report::Rule::DefaultWhenMissing) {
            error = "missing field `" + std::string(f.key) + "`";
            ok = false;
          }
        }
        return;
      }
      std::string inner;
      if (!read_json(it->second, out.*(f.member), inner)) {
        error = inner.empty() ? "invalid value for field `" + std::string(f.key) + "`"
                              : "in field `" + std::string(f.key) + "`: " + inner;
        ok = false;
      }
    }
  };
  core::apply_fields([&](const auto&... f) { (one(f), ...); }, R::fields());
  return ok;
}

template <class T>
bool read_json(const Value& v, T& out, std::string& error) {
  if constexpr (FieldRecord<T>) {
    return read_fields(v, out, error);
  } else if constexpr (requires { out.has_value(); typename T::value_type; }) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read_json(v, out.emplace(), error);
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); } &&
                       !std::is_same_v<T, std::string>) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& e : v.as_array()) {
      if (!read_json(e, out.emplace_back(), error)) return false;
    }
    return true;
  } else {
    return read_scalar(v, out);
  }
}

}  // namespace zarn::cli::record::detail

namespace zarn::cli::record {

template <class R>
std::expected<R, std::string> read_record(std::string_view text) {
  auto parsed = core::json::parse(text, {.unique_keys = true});
  if (!parsed) return std::unexpected(parsed.error().to_string());
  R out{};
  std::string error;
  if (!detail::read_json(*parsed, out, error)) return std::unexpected(error);
  return out;
}

}  // namespace zarn::cli::record
