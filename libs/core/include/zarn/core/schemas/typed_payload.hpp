#pragma once
// Typed decoding of a stream or resource payload in the encoding negotiated for it. Any declared
// type decodes this way; by schema id, through visit_schema.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::core::schemas {

// The code of a payload's encoding. Decoding takes every code other than Postcard and Json as
// little-endian bytes.
enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

namespace detail {
// "Failed to deserialize <type path><form>: <reason>", form "" (postcard), " from JSON" or " from LE bytes".
std::string decode_failure(std::string_view type_path, std::string_view form, std::string_view reason);
}  // namespace detail

// Decodes one value of T from the payload. Postcard ignores bytes after the value; JSON takes the
// payload as one document. The error is the message that the SDK reports as its deserialize error.
template <class T>
std::expected<T, std::string> decode_typed_payload(std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  switch (encoding) {
    case PayloadEncoding::Postcard: {
      auto v = deserialize_postcard<T>(payload);
      if (!v) return std::unexpected(detail::decode_failure(qualified_name<T>(), "", to_string(v.error())));
      return std::move(*v);
    }
    case PayloadEncoding::Json: {
      auto v = from_json_text<T>({reinterpret_cast<const char*>(payload.data()), payload.size()});
      if (!v) return std::unexpected(detail::decode_failure(qualified_name<T>(), " from JSON", v.error().to_string()));
      return std::move(*v);
    }
    default: {
      auto v = from_le_bytes<T>(payload);
      if (!v) return std::unexpected(detail::decode_failure(qualified_name<T>(), " from LE bytes", v.error()));
      return std::move(*v);
    }
  }
}

}  // namespace zarn::core::schemas
