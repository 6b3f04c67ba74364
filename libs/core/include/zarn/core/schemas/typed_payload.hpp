#pragma once
// Typed decoding of a stream or resource payload in the encoding negotiated for it. Any declared
// type decodes this way; by schema id, through visit_schema.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas {

// The code of a payload's encoding. Decoding takes every code other than Postcard and Json as
// little-endian bytes.
enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

namespace detail {

// A type's three readers behind plain pointers: a consumer that decodes every listed type then
// compiles these thin adapters per type and the decoding itself once (typed_payload.cpp).
struct PayloadReaders {
  const std::string& (*type_path)();
  bool (*postcard)(PostcardReader& r, void* value);
  bool (*json)(json::TextReader& r, void* value);
  bool (*le_bytes)(std::span<const std::uint8_t> bytes, void* value, std::string& error);
};

template <class T>
bool read_postcard_into(PostcardReader& r, void* value) {
  return Codec<T>::read_postcard(r, *static_cast<T*>(value));
}
template <class T>
bool read_json_into(json::TextReader& r, void* value) {
  return Codec<T>::read_json(r, *static_cast<T*>(value));
}
template <class T>
bool read_le_bytes_into(std::span<const std::uint8_t> bytes, void* value, std::string& error) {
  auto v = from_le_bytes<T>(bytes);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  *static_cast<T*>(value) = std::move(*v);
  return true;
}

template <class T>
inline constexpr PayloadReaders payload_readers{&qualified_name<T>, &read_postcard_into<T>, &read_json_into<T>,
                                                &read_le_bytes_into<T>};

// Fills `value` from the payload; "" on success, else the whole failure message.
std::string decode_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding, void* value,
                                const PayloadReaders& readers);

}  // namespace detail

// Decodes one value of T from the payload. Postcard ignores bytes after the value; JSON takes the
// payload as one document. The error is the message that the SDK reports as its deserialize error:
// "Failed to deserialize <type path>: ...", "... from JSON: ..." or "... from LE bytes: ...".
template <class T>
std::expected<T, std::string> decode_typed_payload(std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  T value{};
  std::string error = detail::decode_payload_into(payload, encoding, &value, detail::payload_readers<T>);
  if (!error.empty()) return std::unexpected(std::move(error));
  return value;
}

}  // namespace zarn::core::schemas
