// Whatever bytes arrive, the postcard reader returns a value or an error, and a decoded value
// re-encodes to bytes that decode to the same encoding (varints may arrive non-canonical).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zarn/core/capability_page.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace {

using namespace zarn::core;

template <class T>
void check(std::span<const std::uint8_t> in) {
  auto value = deserialize_postcard<T>(in);
  if (!value) return;
  std::vector<std::uint8_t> once;
  serialize_postcard(*value, once);
  auto again = deserialize_postcard<T>(once);
  if (!again) std::abort();
  std::vector<std::uint8_t> twice;
  serialize_postcard(*again, twice);
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the shape, the rest is the payload.
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check<std::vector<std::string>>(in); break;
    case 1: check<std::optional<std::vector<std::int32_t>>>(in); break;
    case 2: check<ResourceInfo>(in); break;
    case 3: check<std::vector<NodeInfo>>(in); break;
    case 4: check<std::vector<std::int64_t>>(in); break;
    case 5: check<std::array<std::uint16_t, 5>>(in); break;
    case 6: check<std::vector<std::vector<std::uint8_t>>>(in); break;
    case 7: check<std::vector<std::optional<bool>>>(in); break;
  }
  return 0;
}
