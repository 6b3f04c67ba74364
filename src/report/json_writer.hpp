#pragma once
// The JSON writer of report records: each record's keys, values and rules from its field list
// (report/fields.hpp). Instantiated where the records are listed: report/json.cpp for the commands' records,
// app/version_report.cpp for the version report, which the front program prints without the rest of zarn.

#include <concepts>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "format/format.hpp"
#include "report/emit.hpp"
#include "report/fields.hpp"
#include "report/json_value.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::report {
namespace json_writer {

using Json = nlohmann::ordered_json;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;
template <class V>
inline constexpr bool kIsList<std::map<std::string, V>> = true;
// What OmitWhenEmpty applies to: lists and text.
template <class T>
inline constexpr bool kCanBeEmpty = kIsList<T> || std::is_same_v<T, std::string>;

// A record declares its field list as a static `fields()`; a record declared outside the front end (the doctor's
// host facts) has it as a free `fields_of(std::type_identity<T>)` beside its JSON form, found by argument look-up.
template <class T>
concept Record = requires { T::fields(); } || requires { fields_of(std::type_identity<T>{}); };
template <class R>
constexpr auto record_fields() {
  if constexpr (requires { R::fields(); }) {
    return R::fields();
  } else {
    return fields_of(std::type_identity<R>{});
  }
}
// Records declared for the schema engine (the catalog's): every field written, in declaration order.
template <class T>
concept SchemaRecord = core::schemas::RecordType<T>;
template <class T>
concept Word = std::is_enum_v<T> && requires(T v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};

// The walk below is instantiated for every field of every record. It writes each value in place through these
// few out-of-line functions, so that a field costs a call or two and no copy of nlohmann's inline code (the
// temporaries, their destruction) that made this file slow to compile.
[[gnu::noinline]] inline Json& add(Json& object, std::string_view key) { return object[std::string(key)]; }
[[gnu::noinline]] inline Json& append(Json& array) { return array.emplace_back(); }
[[gnu::noinline]] inline void make_object(Json& slot) { slot = Json::object(); }
[[gnu::noinline]] inline void make_array(Json& slot) { slot = Json::array(); }

// ---- the value of one field ----
// Each overload serves whichever record fields have its type today; one without such a field stays, unused.

[[gnu::noinline]] inline void write(Json& slot, const std::string& v) { slot = v; }
[[gnu::noinline]] inline void write(Json& slot, std::string_view v) { slot = std::string(v); }
[[gnu::noinline]] inline void write(Json& slot, bool v) { slot = v; }
[[gnu::noinline]] inline void write(Json& slot, std::uint64_t v) { slot = v; }
[[gnu::noinline]] inline void write(Json& slot, std::int64_t v) { slot = v; }
// Non-finite numbers stay null.
[[gnu::noinline]] inline void write(Json& slot, double v) {
  if (const auto n = format::json_number(v)) slot = *n;
}
[[gnu::noinline]] inline void write(Json& slot, float v) {
  if (const auto n = format::json_number(v)) slot = *n;
}
[[gnu::noinline]] inline void write(Json& slot, const JsonValue& v) { slot = v.get(); }
[[gnu::noinline]] inline void write(Json& slot, const core::json::Value& v) {
  if (v.is_bool()) {
    slot = v.as_bool();
  } else if (v.is_number()) {
    slot = Json::parse(v.as_number().text);  // its digits, as nlohmann holds a number
  } else if (v.is_string()) {
    slot = v.as_string();
  } else if (v.is_array()) {
    make_array(slot);
    for (const auto& e : v.as_array()) write(append(slot), e);
  } else if (v.is_object()) {
    make_object(slot);
    for (const auto& [k, e] : v.as_object()) write(add(slot, k), e);
  }
}
[[gnu::noinline]] inline void write(Json& slot, format::Timestamp v) { slot = format::rfc3339_utc(v); }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, std::uint64_t> && !std::same_as<I, std::int64_t>)
void write(Json& slot, I v) {
  // Every width as a number, never as a character (u8 included).
  if constexpr (std::is_signed_v<I>) {
    write(slot, static_cast<std::int64_t>(v));
  } else {
    write(slot, static_cast<std::uint64_t>(v));
  }
}
template <Word E>
void write(Json& slot, E v) {
  write(slot, to_string(v));
}
template <class T>
void write(Json& slot, const std::vector<T>& list);
template <class V>
void write(Json& slot, const std::map<std::string, V>& map);
template <Record R>
void write(Json& slot, const R& record);
template <SchemaRecord R>
void write(Json& slot, const R& record);

template <class T>
void write(Json& slot, const std::vector<T>& list) {
  make_array(slot);
  for (const T& v : list) write(append(slot), v);
}

template <class V>
void write(Json& slot, const std::map<std::string, V>& map) {
  make_object(slot);
  for (const auto& [k, v] : map) write(add(slot, k), v);
}

// ---- a record: its fields in order ----

// A rule must suit its member: the absent rules an optional, the empty rule a list or text, and any other
// member Always.
template <class R, class M>
constexpr bool rule_fits(const Field<R, M>& f) {
  if constexpr (kIsOptional<M>) return f.rule == Rule::OmitWhenAbsent || f.rule == Rule::NullWhenAbsent;
  if constexpr (kCanBeEmpty<M>) return f.rule == Rule::Always || f.rule == Rule::OmitWhenEmpty;
  return f.rule == Rule::Always || f.rule == Rule::DefaultWhenMissing;
}
template <class V>
constexpr bool rule_fits(const Constant<V>&) {
  return true;
}

template <class R>
consteval bool fields_fit() {
  return core::apply_fields(
      [](const auto&... f) {
        const std::string_view keys[] = {f.key...};
        for (std::size_t i = 0; i < std::size(keys); ++i) {
          for (std::size_t j = i + 1; j < std::size(keys); ++j) {
            if (keys[i] == keys[j]) return false;  // a key written twice
          }
        }
        return (rule_fits(f) && ...);
      },
      record_fields<R>());
}

template <class R, class M>
void put(Json& out, const R& record, const Field<R, M>& f) {
  const M& v = record.*(f.member);
  if constexpr (kIsOptional<M>) {
    if (v) {
      write(add(out, f.key), *v);
    } else if (f.rule == Rule::NullWhenAbsent) {
      add(out, f.key);  // null
    }
  } else if constexpr (kCanBeEmpty<M>) {
    if (f.rule != Rule::OmitWhenEmpty || !v.empty()) write(add(out, f.key), v);
  } else {
    write(add(out, f.key), v);
  }
}

template <class R, class V>
void put(Json& out, const R&, const Constant<V>& c) {
  write(add(out, c.key), c.value);
}

template <Record R>
void write(Json& slot, const R& record) {
  static_assert(fields_fit<R>(), "a key is declared twice, or a rule does not suit its member");
  make_object(slot);
  core::apply_fields([&](const auto&... f) { (put(slot, record, f), ...); }, record_fields<R>());
}

template <SchemaRecord R>
void write(Json& slot, const R& record) {
  make_object(slot);
  core::schemas::for_each_field<R>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if constexpr (core::schemas::is_std_optional<std::remove_cvref_t<decltype(v)>>::value) {
      if (v) write(add(slot, f.key), *v);
      else add(slot, f.key);  // null, as the engine writes none
    } else {
      write(add(slot, f.key), v);
    }
  });
}

template <Record R>
Json json_of(const R& record) {
  Json out;
  write(out, record);
  return out;
}

inline std::expected<std::string, Error> dump(const Json& value, OutputMode mode) {
  try {
    return mode == OutputMode::Json ? value.dump(2) : value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(Error(std::string("failed to serialize the report: ") + e.what()));
  }
}

}  // namespace json_writer

template <class R>
std::expected<std::string, Error> json_text(const R& record, OutputMode mode) {
  return json_writer::dump(json_writer::json_of(record), mode);
}

}  // namespace zarn::cli::report
