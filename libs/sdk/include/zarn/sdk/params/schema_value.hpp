#pragma once
// Declared values as SDK parameters and back, driven by the type's descriptor (its kinds, keys, lengths,
// defaults and optionals), with the parameter store's own error texts.
//
// Reading: a table gives the fields by key (ascending, unknown keys skipped), an array gives them in declaration
// order; integers only within their width, f32/f64 from a float or an integer, strings from a string or, in the
// lenient mode, a date-time's text. Writing: a record becomes a table (keys sorted), f32 widens exactly, a NaN
// loses its sign, absent optionals are left out, and a u64 above the largest TOML integer is refused.
//
//   auto v = param_value_to<std::uint8_t>(ParamValue("abc"));  // "invalid type: string \"abc\", expected u8\n"
//   auto p = to_param_value(core::schemas::MitParam{2, 0.05f});  // { kd = 0.05000000074505806, kp = 2.0 }

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// Why a stored value does not read as the wanted type: one message, and the table keys from the value read down
// to where it failed (outermost first; list and array positions add nothing).
struct TomlDecodeError {
  std::string message;
  std::vector<std::string> key_path;

  // "message\n", then "in `a.b`\n" when the key path is not empty.
  std::string to_string() const;
  friend bool operator==(const TomlDecodeError&, const TomlDecodeError&) = default;
};

// What a string field takes besides a string. The parameter store is lenient: a TOML date-time reads as its
// text. Files whose time stamps are strings by contract (the user registry) read strictly: a date-time there is
// of the wrong kind.
enum class ParamReadMode : std::uint8_t { Lenient, Strict };

namespace detail {

// The value in the descriptor's terms, as the JSON value that T's own reader takes (object form for records).
std::expected<core::json::Value, TomlDecodeError> param_value_as_json(const ParamValue& value,
                                                                      const core::schemas::TypeDescriptor& type,
                                                                      ParamReadMode mode);
// The postcard form of a value of the described type as a parameter value ("u64 value was too large").
std::expected<ParamValue, std::string> postcard_as_param_value(std::span<const std::uint8_t> bytes,
                                                               const core::schemas::TypeDescriptor& type);


// The two rules themselves, for a value known by its type's operations (SchemaOps, or the same adapters of a
// nested type): the typed forms below and the conversions by schema id both come here.
std::expected<void, TomlDecodeError> read_param_value_into(const ParamValue& value,
                                                           const core::schemas::TypeDescriptor& type,
                                                           decltype(core::schemas::SchemaOps::from_value) from_value,
                                                           void* out, ParamReadMode mode);
// The postcard form carries every value exactly (NaN, infinities, every u64), written by `write_fields` in the
// declared order the descriptor describes.
std::expected<ParamValue, std::string> write_param_value_from(
    const core::schemas::TypeDescriptor& type, decltype(core::schemas::SchemaOps::write_fields) write_fields,
    const void* value);

}  // namespace detail

template <class T>
std::expected<T, TomlDecodeError> from_param_value(const ParamValue& value,
                                                   ParamReadMode mode = ParamReadMode::Lenient) {
  T out{};
  auto read = detail::read_param_value_into(value, core::schemas::Codec<T>::descriptor(),
                                            &core::schemas::detail::from_value_into<T>, &out, mode);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The store's read: the error as its text form.
template <class T>
std::expected<T, std::string> param_value_to(const ParamValue& value) {
  auto out = from_param_value<T>(value);
  if (!out) return std::unexpected(out.error().to_string());
  return std::move(*out);
}

template <class T>
std::expected<ParamValue, std::string> to_param_value(const T& value) {
  return detail::write_param_value_from(core::schemas::Codec<T>::descriptor(),
                                        &core::schemas::detail::write_fields_postcard<T>, &value);
}

}  // namespace zarn::sdk
