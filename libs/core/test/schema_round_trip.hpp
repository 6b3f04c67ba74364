#pragma once
// The round trip of a value through every form of its codec, for the round-trip tests of every schema type
// (compiled in parts, schema_type_round_trip_test.cpp) and of the test-only types (schema_round_trip_test.cpp).

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas::round_trip {

// A value with every field set away from its initial value, so that a codec that drops or swaps a
// field fails the round trip. Floats stay exactly representable in both widths.
template <class M>
M sample(int seed) {
  if constexpr (std::is_same_v<M, bool>) {
    return seed % 2 == 0;
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<M>(seed) * static_cast<M>(0.5) - static_cast<M>(3.25);
  } else if constexpr (IntegerType<M>) {
    const auto magnitude = static_cast<M>(seed * 37 + 5);
    if constexpr (std::is_signed_v<M>) return seed % 2 == 0 ? magnitude : static_cast<M>(-magnitude);
    else return magnitude;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "s" + std::to_string(seed) + "\xC3\xA9\"\n";
  } else if constexpr (is_std_vector<M>::value) {
    return M{sample<typename M::value_type>(seed), sample<typename M::value_type>(seed + 1)};
  } else if constexpr (is_std_array<M>::value) {
    M out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sample<typename M::value_type>(seed + static_cast<int>(i));
    return out;
  } else if constexpr (is_std_optional<M>::value) {
    return sample<typename M::value_type>(seed);
  } else if constexpr (EnumType<M>) {
    return static_cast<M>(static_cast<std::size_t>(seed) % Schema<M>::variants.size());
  } else {
    M out{};
    int i = 0;
    for_each_field<M>([&](const auto& f) {
      using V = typename std::remove_cvref_t<decltype(f)>::value_type;
      out.*f.member = sample<V>(seed + 3 * i++);
    });
    return out;
  }
}

// What fails in a value's round trips through every form, as text ("" when all hold). It calls the
// compiled codecs directly and keeps one decoded value, so that little is compiled per type.
template <class T>
std::string round_trip_failures(int seed) {
  const T v = seed < 0 ? T{} : sample<T>(seed);
  T back{};
  std::string out;
  const auto check = [&](bool ok, std::string_view form) {
    if (!ok || !(back == v)) out += " " + std::string(form) + ";";
    back = T{};
  };
  std::vector<std::uint8_t> wire;
  PostcardWriter w(wire);
  Codec<T>::write_postcard(w, v);
  PostcardReader r(wire);
  check(Codec<T>::read_postcard(r, back), "postcard");
  for (bool pretty : {false, true}) {
    std::string text;
    json::TextWriter tw(text, pretty);
    Codec<T>::write_json(tw, v);
    json::TextReader tr(text);
    const bool ok = Codec<T>::read_json(tr, back) && tr.end_of_document();
    check(ok, "JSON text " + text + (ok ? "" : ": " + tr.error().to_string()));
  }
  const json::Value value = Codec<T>::to_value(v);
  std::string error;
  check(Codec<T>::from_value(value, back, error), "JSON value " + error);
  auto reparsed = json::parse(json::dump(value));
  check(reparsed && Codec<T>::from_value(*reparsed, back, error), "JSON value text " + error);
  return out;
}

}  // namespace zarn::core::schemas::round_trip
