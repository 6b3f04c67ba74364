// Whatever payload arrives under whatever schema id and encoding, typed decoding returns a value
// or a message, and a decoded value re-encodes in that encoding to a payload that decodes to the
// same value. NaN floats compare unequal, so values are compared through their postcard bytes.
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/schemas/registry.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace {

using namespace zarn::core;
using namespace zarn::core::schemas;

// Every type through its operations table, so this file compiles no type's codec again.
std::vector<std::uint8_t> encoded(const SchemaValue& v, PayloadEncoding encoding) {
  std::vector<std::uint8_t> out;
  if (detail::write_payload_from(v.get(), encoding, v.ops().writers, {}, out)) std::abort();  // postcard, JSON: no failure
  return out;
}

std::expected<SchemaValue, std::string> decoded(const SchemaOps& ops, std::span<const std::uint8_t> payload,
                                                PayloadEncoding encoding) {
  SchemaValue v(ops);
  std::string error = detail::decode_payload_into(payload, encoding, v.get(), ops.readers);
  if (!error.empty()) return std::unexpected(std::move(error));
  return v;
}

void check(const SchemaOps& ops, std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  auto value = decoded(ops, payload, encoding);
  if (!value) {
    if (value.error().empty()) std::abort();
    return;
  }
  const std::vector<std::uint8_t> wire = encoded(*value, PayloadEncoding::Postcard);
  if (encoding == PayloadEncoding::Postcard) {
    auto again = decoded(ops, wire, encoding);
    if (!again || encoded(*again, PayloadEncoding::Postcard) != wire) std::abort();
  } else if (encoding == PayloadEncoding::Json) {
    // A magnitude beyond a float's range reads as infinity and writes as null, which reads back as
    // nothing: only a text with a null may fail to come back.
    const std::vector<std::uint8_t> text = encoded(*value, PayloadEncoding::Json);
    auto again = decoded(ops, text, encoding);
    const bool has_null = std::string(text.begin(), text.end()).find("null") != std::string::npos;
    if (again ? encoded(*again, PayloadEncoding::Postcard) != wire : !has_null) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Two bytes pick a listed id, one the encoding; the rest is the payload.
  const SchemaId id = ALL_SCHEMA_IDS[(data[0] | (data[1] << 8)) % ALL_SCHEMA_IDS.size()];
  const auto encoding = static_cast<PayloadEncoding>(data[2] % 4);
  const std::span<const std::uint8_t> payload(data + 3, size - 3);
  check(*schema_ops_by_id(id), payload, encoding);
  return 0;
}
