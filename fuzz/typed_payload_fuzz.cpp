// Whatever payload arrives under whatever schema id and encoding, typed decoding returns a value
// or a message, and a decoded value re-encodes in that encoding to a payload that decodes to the
// same value. NaN floats compare unequal, so values are compared through their postcard bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/schemas/registry.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace {

using namespace zarn::core;
using namespace zarn::core::schemas;

template <class T>
std::vector<std::uint8_t> postcard(const T& v) {
  std::vector<std::uint8_t> out;
  serialize_postcard(v, out);
  return out;
}

template <class T>
void check(std::span<const std::uint8_t> payload, PayloadEncoding encoding) {
  auto value = decode_typed_payload<T>(payload, encoding);
  if (!value) {
    if (value.error().empty()) std::abort();
    return;
  }
  const std::vector<std::uint8_t> wire = postcard(*value);
  if (encoding == PayloadEncoding::Postcard) {
    auto again = decode_typed_payload<T>(wire, encoding);
    if (!again || postcard(*again) != wire) std::abort();
  } else if (encoding == PayloadEncoding::Json) {
    // A magnitude beyond a float's range reads as infinity and writes as null, which reads back as
    // nothing: only a text with a null may fail to come back.
    const std::string text = serialize_json(*value);
    auto again = decode_typed_payload<T>({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, encoding);
    if (again ? postcard(*again) != wire : text.find("null") == std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Two bytes pick a listed id, one the encoding; the rest is the payload.
  const SchemaId id = ALL_SCHEMA_IDS[(data[0] | (data[1] << 8)) % ALL_SCHEMA_IDS.size()];
  const auto encoding = static_cast<PayloadEncoding>(data[2] % 4);
  const std::span<const std::uint8_t> payload(data + 3, size - 3);
  visit_schema(id, [&]<class T>(std::type_identity<T>) { check<T>(payload, encoding); });
  return 0;
}
