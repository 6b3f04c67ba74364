#pragma once
// The value-level half of the generic codecs: primitives, strings, lists, fixed arrays and optionals,
// in JSON text and JSON values. Records and enumerations inside them go through Codec<T>, so any
// composition of declared types (a list of poses, say) has every form without being listed.
// Everything that is not a dispatch on the type lives out of line (codec_support.cpp), which keeps
// what each instantiation compiles small. Included by codec.hpp; not meant to be included on its own.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarn::core::schemas::detail {

// ---- out of line ---------------------------------------------------------------------------

std::string array_word(std::size_t length);      // "an array of length <N>"
std::string named_word(std::string_view prefix, std::string_view name);  // "struct <Name>", "enum <Name>"

// Fixed-array elements missing: "invalid length <i>, expected an array of length <N>".
bool fail_array_length(json::TextReader& r, std::size_t i, std::size_t length);

json::Value unsigned_value(std::uint64_t v);
json::Value signed_value(std::int64_t v);
json::Value f32_value(float v);   // null when not finite
json::Value f64_value(double v);  // null when not finite

// Readers of JSON values: each sets `error` and returns false on failure.
bool value_to_unsigned(const json::Value& in, std::uint64_t max, std::string_view kind, std::uint64_t& out,
                       std::string& error);
bool value_to_signed(const json::Value& in, std::int64_t min, std::int64_t max, std::string_view kind,
                     std::int64_t& out, std::string& error);
bool value_to_f32(const json::Value& in, float& out, std::string& error);
bool value_to_f64(const json::Value& in, double& out, std::string& error);
bool value_to_bool(const json::Value& in, bool& out, std::string& error);
bool value_to_string(const json::Value& in, std::string& out, std::string& error);
// The array of a list or fixed array (`expected` names it when `in` is no array).
const json::Array* value_array(const json::Value& in, std::string_view expected, std::string& error);
// A fixed array of `length` elements given `size`: false with the error when the sizes differ.
bool check_fixed_length(std::size_t size, std::size_t length, std::string& error);
// After element `index` failed to read: names it in an error that names where it stands; always false.
bool element_failed(std::string& error, std::size_t index);

// ---- names ---------------------------------------------------------------------------------

// What a reader names when the input has the wrong form for M.
template <class M>
std::string expected_word() {
  if constexpr (std::is_same_v<M, bool>) return "a boolean";
  else if constexpr (std::is_same_v<M, std::string>) return "a string";
  else if constexpr (is_std_vector<M>::value) return "a sequence";
  else if constexpr (is_std_array<M>::value) return array_word(std::tuple_size_v<M>);
  else if constexpr (is_std_optional<M>::value) return expected_word<typename M::value_type>();
  else if constexpr (std::is_same_v<M, json::Value>) return "any value";
  else if constexpr (RecordType<M>) return named_word("struct ", Schema<M>::info.name);
  else if constexpr (EnumType<M>) return named_word("enum ", Schema<M>::info.name);
  else return std::string(primitive_name<M>());
}

// ---- JSON text -----------------------------------------------------------------------------

template <class M>
void write_json(json::TextWriter& w, const M& v) {
  if constexpr (std::is_same_v<M, bool>) w.boolean(v);
  else if constexpr (std::is_same_v<M, float>) w.f32(v);
  else if constexpr (std::is_same_v<M, double>) w.f64(v);
  else if constexpr (IntegerType<M> && std::is_unsigned_v<M>) w.unsigned_integer(v);
  else if constexpr (IntegerType<M>) w.signed_integer(v);
  else if constexpr (std::is_same_v<M, std::string>) w.string(v);
  else if constexpr (is_std_vector<M>::value || is_std_array<M>::value) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_json(w, e);
    }
    w.end_array();
  } else if constexpr (is_std_optional<M>::value) {
    if (v) write_json(w, *v);
    else w.null();
  } else if constexpr (std::is_same_v<M, json::Value>) {
    json::write_value(w, v);
  } else {
    Codec<M>::write_json(w, v);
  }
}

template <class M>
bool read_json(json::TextReader& r, M& v);

// A list or a fixed array: "[", the elements, "]".
template <class M>
bool read_json_sequence(json::TextReader& r, M& v) {
  const int c = r.peek_after_whitespace();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.invalid_type(expected_word<M>());
  if (!r.enter_container()) return false;
  r.eat();
  bool ok = true;
  if constexpr (is_std_vector<M>::value) {
    v.clear();
    bool more = true;
    for (bool first = true; ok; first = false) {
      ok = r.has_next_element(first, more);
      if (!ok || !more) break;
      ok = read_json(r, v.emplace_back());
      if (!ok) r.add_error_element(v.size() - 1);
    }
  } else {
    for (std::size_t i = 0; ok && i < v.size(); ++i) {
      bool more = true;
      ok = r.has_next_element(i == 0, more);
      if (ok && !more) ok = fail_array_length(r, i, v.size());
      if (ok && !(ok = read_json(r, v[i]))) r.add_error_element(i);
    }
  }
  const bool closed = r.end_seq();  // also after a failure: it places a positionless error
  r.leave_container();
  if (!ok || !closed) {
    r.fix_position();
    return false;
  }
  return true;
}

template <class M>
bool read_json(json::TextReader& r, M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return r.read_bool(v);
  } else if constexpr (std::is_same_v<M, float>) {
    return r.read_f32(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return r.read_f64(v);
  } else if constexpr (IntegerType<M> && std::is_unsigned_v<M>) {
    std::uint64_t u = 0;
    if (!r.read_unsigned(std::numeric_limits<M>::max(), primitive_name<M>(), u)) return false;
    v = static_cast<M>(u);
    return true;
  } else if constexpr (IntegerType<M>) {
    std::int64_t i = 0;
    if (!r.read_signed(std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), primitive_name<M>(), i)) {
      return false;
    }
    v = static_cast<M>(i);
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return r.read_string(v);
  } else if constexpr (is_std_vector<M>::value || is_std_array<M>::value) {
    return read_json_sequence(r, v);
  } else if constexpr (is_std_optional<M>::value) {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    return read_json(r, v.emplace());
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return r.read_value(v);
  } else {
    return Codec<M>::read_json(r, v);
  }
}

// ---- JSON values ---------------------------------------------------------------------------

template <class M>
json::Value to_value(const M& v) {
  if constexpr (std::is_same_v<M, bool>) return json::Value(v);
  else if constexpr (std::is_same_v<M, float>) return f32_value(v);
  else if constexpr (std::is_same_v<M, double>) return f64_value(v);
  else if constexpr (IntegerType<M> && std::is_unsigned_v<M>) return unsigned_value(v);
  else if constexpr (IntegerType<M>) return signed_value(v);
  else if constexpr (std::is_same_v<M, std::string>) return json::Value(v);
  else if constexpr (is_std_vector<M>::value || is_std_array<M>::value) {
    json::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(to_value(e));
    return json::Value(std::move(a));
  } else if constexpr (is_std_optional<M>::value) {
    return v ? to_value(*v) : json::Value();
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return v;
  } else {
    return Codec<M>::to_value(v);
  }
}

template <class M>
bool from_value(const json::Value& in, M& v, std::string& error) {
  if constexpr (std::is_same_v<M, bool>) {
    return value_to_bool(in, v, error);
  } else if constexpr (std::is_same_v<M, float>) {
    return value_to_f32(in, v, error);
  } else if constexpr (std::is_same_v<M, double>) {
    return value_to_f64(in, v, error);
  } else if constexpr (IntegerType<M> && std::is_unsigned_v<M>) {
    std::uint64_t u = 0;
    if (!value_to_unsigned(in, std::numeric_limits<M>::max(), primitive_name<M>(), u, error)) return false;
    v = static_cast<M>(u);
    return true;
  } else if constexpr (IntegerType<M>) {
    std::int64_t i = 0;
    if (!value_to_signed(in, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), primitive_name<M>(), i,
                         error)) {
      return false;
    }
    v = static_cast<M>(i);
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return value_to_string(in, v, error);
  } else if constexpr (is_std_vector<M>::value || is_std_array<M>::value) {
    const json::Array* a = value_array(in, expected_word<M>(), error);
    if (!a) return false;
    if constexpr (is_std_vector<M>::value) {
      v.clear();
      const std::size_t cap = (std::size_t{1} << 20) / sizeof(typename M::value_type);
      v.reserve(a->size() < cap ? a->size() : cap);  // a hostile length reserves at most 1 MiB
      for (const auto& e : *a) {
        if (!from_value(e, v.emplace_back(), error)) return element_failed(error, v.size() - 1);
      }
      return true;
    } else {
      // The elements present are read first; then a length other than N fails.
      for (std::size_t i = 0; i < v.size() && i < a->size(); ++i) {
        if (!from_value((*a)[i], v[i], error)) return element_failed(error, i);
      }
      return check_fixed_length(a->size(), v.size(), error);
    }
  } else if constexpr (is_std_optional<M>::value) {
    if (in.is_null()) {
      v.reset();
      return true;
    }
    return from_value(in, v.emplace(), error);
  } else if constexpr (std::is_same_v<M, json::Value>) {
    v = in;
    return true;
  } else {
    return Codec<M>::from_value(in, v, error);
  }
}

}  // namespace zarn::core::schemas::detail
