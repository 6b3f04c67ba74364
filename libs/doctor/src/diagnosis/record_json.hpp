#pragma once
// The one JSON writer of detail records: walks a record's `fields()` (zarn/doctor/diagnosis/fields.hpp) and
// writes its keys in their declared order. Each record type is instantiated once, in the file of its check.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zarn/nlohmann_json.hpp>

#include "diagnosis/f32_text.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::doctor::record_json {

using Json = nlohmann::ordered_json;

template <class T>
concept Record = requires { T::fields(); };
template <class T>
concept Word = std::is_enum_v<T> && requires(T v) {
  { to_string(v) } -> std::convertible_to<std::string_view>;
};

inline void write(Json& slot, const std::string& v) { slot = v; }
inline void write(Json& slot, bool v) { slot = v; }
inline void write(Json& slot, float v) {
  if (const auto n = f32_json(v)) slot = *n;  // NaN and the infinities stay null
}
template <std::integral I>
  requires(!std::same_as<I, bool>)
void write(Json& slot, I v) {
  if constexpr (std::is_signed_v<I>) {
    slot = static_cast<std::int64_t>(v);
  } else {
    slot = static_cast<std::uint64_t>(v);
  }
}
template <Word E>
void write(Json& slot, E v) {
  slot = std::string(to_string(v));
}
template <class T>
void write(Json& slot, const std::optional<T>& v);
template <class T>
void write(Json& slot, const std::vector<T>& list);
template <class T, std::size_t N>
void write(Json& slot, const std::array<T, N>& list);
template <Record R>
void write(Json& slot, const R& record);

template <class T>
void write(Json& slot, const std::optional<T>& v) {
  if (v) write(slot, *v);  // else null
}
template <class T>
void write(Json& slot, const std::vector<T>& list) {
  slot = Json::array();
  for (const T& v : list) write(slot.emplace_back(), v);
}
template <class T, std::size_t N>
void write(Json& slot, const std::array<T, N>& list) {
  slot = Json::array();
  for (const T& v : list) write(slot.emplace_back(), v);
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class R, class M>
void put(Json& out, const R& record, const Field<R, M>& f) {
  const M& v = record.*(f.member);
  if constexpr (kIsOptional<M>) {
    if (!v && f.rule == Rule::OmitWhenAbsent) return;
  }
  write(out[std::string(f.key)], v);
}

template <Record R>
void write(Json& slot, const R& record) {
  slot = Json::object();
  core::apply_fields([&](const auto&... f) { (put(slot, record, f), ...); }, R::fields());
}

// The record's JSON value; none when it cannot be written as JSON text.
template <Record R>
std::optional<CheckDetail> detail(const R& record) {
  Json out;
  write(out, record);
  try {
    (void)out.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return CheckDetail(std::move(out));
}

}  // namespace zarn::doctor::record_json
