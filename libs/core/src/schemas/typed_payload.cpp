// Typed payload decoding, once for every type: each encoding's reader and its failure message.
#include "zarn/core/schemas/typed_payload.hpp"

#include <string_view>

namespace zarn::core::schemas::detail {
namespace {

std::string failure(const PayloadReaders& readers, std::string_view form, std::string_view reason) {
  std::string out = "Failed to deserialize ";
  out.append(readers.type_path()).append(form).append(": ").append(reason);
  return out;
}

}  // namespace

std::string decode_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding, void* value,
                                const PayloadReaders& readers) {
  switch (encoding) {
    case PayloadEncoding::Postcard: {
      // As deserialize_postcard: the value from the first byte, the rest ignored.
      PostcardReader r(payload);
      if (!readers.postcard(r, value)) return failure(readers, "", to_string(*r.error()));
      return {};
    }
    case PayloadEncoding::Json: {
      // As from_json_text: one value, then only whitespace.
      json::TextReader r({reinterpret_cast<const char*>(payload.data()), payload.size()});
      if (!readers.json(r, value) || !r.end_of_document()) {
        r.fix_position();
        return failure(readers, " from JSON", r.error().to_string());
      }
      return {};
    }
    default: {
      std::string error;
      if (!readers.le_bytes(payload, value, error)) return failure(readers, " from LE bytes", error);
      return {};
    }
  }
}

}  // namespace zarn::core::schemas::detail
