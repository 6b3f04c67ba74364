// Typed payload decoding and encoding, once for every type: each encoding's reader and writer and
// their failures.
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

std::optional<PayloadFailure> read_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding,
                                                void* value, const PayloadReaders& readers) {
  switch (encoding) {
    case PayloadEncoding::Postcard: {
      // As deserialize_postcard: the value from the first byte, the rest ignored.
      PostcardReader r(payload);
      if (!readers.postcard(r, value)) return PayloadFailure{encoding, std::string(to_string(*r.error()))};
      return std::nullopt;
    }
    case PayloadEncoding::Json: {
      // As from_json_text: one value, then only whitespace.
      json::TextReader r({reinterpret_cast<const char*>(payload.data()), payload.size()});
      if (!readers.json(r, value) || !r.end_of_document()) {
        r.fix_position();
        return PayloadFailure{encoding, r.error().to_string()};
      }
      return std::nullopt;
    }
    default: {
      std::string error;
      if (!readers.le_bytes(payload, value, error)) return PayloadFailure{PayloadEncoding::LeBytes, std::move(error)};
      return std::nullopt;
    }
  }
}

std::string decode_payload_into(std::span<const std::uint8_t> payload, PayloadEncoding encoding, void* value,
                                const PayloadReaders& readers) {
  auto f = read_payload_into(payload, encoding, value, readers);
  if (!f) return {};
  switch (f->form) {
    case PayloadEncoding::Postcard: return failure(readers, "", f->reason);
    case PayloadEncoding::Json: return failure(readers, " from JSON", f->reason);
    default: return failure(readers, " from LE bytes", f->reason);
  }
}

std::optional<PayloadFailure> write_payload_from(const void* value, PayloadEncoding encoding,
                                                 const PayloadWriters& writers, const PayloadWriteOptions& options,
                                                 std::vector<std::uint8_t>& out) {
  out.clear();
  switch (encoding) {
    case PayloadEncoding::Postcard: {
      if (!options.postcard_scratch) {
        PostcardWriter w(out);
        writers.postcard(w, value);
        return std::nullopt;
      }
      std::vector<std::uint8_t> scratch(*options.postcard_scratch, 0);
      PostcardWriter w{std::span<std::uint8_t>(scratch)};
      writers.postcard(w, value);
      auto n = w.finish();
      if (!n) return PayloadFailure{encoding, std::string(to_string(n.error()))};
      out.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
      return std::nullopt;
    }
    case PayloadEncoding::Json: {
      // The text writer cannot fail: a float that is not finite is written as null.
      std::string text;
      text.reserve(options.json_reserve);
      json::TextWriter w(text);
      writers.json(w, value);
      out.assign(text.begin(), text.end());
      return std::nullopt;
    }
    default: {
      std::string error;
      if (!writers.le_bytes(value, out, error)) {
        out.clear();
        return PayloadFailure{PayloadEncoding::LeBytes, std::move(error)};
      }
      return std::nullopt;
    }
  }
}

}  // namespace zarn::core::schemas::detail
