#pragma once
// Typed decoding and encoding of a stream or resource payload in the encoding negotiated for it.
// Any declared type goes this way; by schema id, through visit_schema.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas {

// The code of a payload's encoding. Decoding takes every code other than Postcard and Json as
// little-endian bytes.
enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

// Which of the three forms failed, and the form's own reason (the postcard codec's text, the JSON
// reader's message with its position, or the le_bytes refusal). Callers that report the two apart
// (the stream codecs log the reason; the conversions by schema id carry it as a cause) use these.
struct PayloadFailure {
  PayloadEncoding form = PayloadEncoding::Postcard;  // LeBytes for every code other than 0 and 1
  std::string reason;
};

// Where the postcard form is written: straight into the result, or through a zero-filled scratch
// buffer of `postcard_scratch` bytes that bounds it (a longer value fails with the buffer full).
struct PayloadWriteOptions {
  std::optional<std::size_t> postcard_scratch;
  std::size_t json_reserve = 0;  // room made for the JSON text before writing
};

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

// Fills `value` from the payload; none on success.
std::optional<PayloadFailure> read_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding,
                                                void* value, const PayloadReaders& readers);

// Fills `value` from the payload; "" on success, else the whole failure message.
std::string decode_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding, void* value,
                                const PayloadReaders& readers);

// A type's three writers, the mirror of PayloadReaders.
struct PayloadWriters {
  void (*postcard)(PostcardWriter& w, const void* value);
  void (*json)(json::TextWriter& w, const void* value);
  bool (*le_bytes)(const void* value, std::vector<std::uint8_t>& out, std::string& error);
};

template <class T>
void write_postcard_from(PostcardWriter& w, const void* value) {
  postcard_put(w, *static_cast<const T*>(value));
}
template <class T>
void write_json_from(json::TextWriter& w, const void* value) {
  write_json(w, *static_cast<const T*>(value));
}
template <class T>
bool write_le_bytes_from(const void* value, std::vector<std::uint8_t>& out, std::string& error) {
  auto v = to_le_bytes<T>(*static_cast<const T*>(value));
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

template <class T>
inline constexpr PayloadWriters payload_writers{&write_postcard_from<T>, &write_json_from<T>, &write_le_bytes_from<T>};

// The payload of `value` in `encoding`; none on success.
std::optional<PayloadFailure> write_payload_from(const void* value, PayloadEncoding encoding,
                                                 const PayloadWriters& writers, const PayloadWriteOptions& options,
                                                 std::vector<std::uint8_t>& out);

}  // namespace detail

// Reads one value of T from the payload, keeping which form failed and why apart.
template <class T>
std::expected<T, PayloadFailure> read_typed_payload(std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  T value{};
  if (auto failure = detail::read_payload_into(payload, encoding, &value, detail::payload_readers<T>)) {
    return std::unexpected(std::move(*failure));
  }
  return value;
}

// The payload bytes of one value of T in `encoding` (every code other than 0 and 1 is le_bytes,
// which only a byte sequence has).
template <class T>
std::expected<std::vector<std::uint8_t>, PayloadFailure> encode_typed_payload(const T& value, PayloadEncoding encoding,
                                                                              const PayloadWriteOptions& options = {}) {
  std::vector<std::uint8_t> out;
  if (auto failure = detail::write_payload_from(&value, encoding, detail::payload_writers<T>, options, out)) {
    return std::unexpected(std::move(*failure));
  }
  return out;
}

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
