// Whatever text arrives, the JSON readers return a value or an error (no crash, no unbounded
// recursion), and a value read from text writes back to text that reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace {

using namespace zarn::core;
using namespace zarn::core::schemas;

template <class T>
void check(std::string_view text) {
  auto value = from_json_text<T>(text);
  if (!value) return;
  const std::string once = serialize_json(*value);
  auto again = from_json_text<T>(once);
  if (!again || serialize_json(*again) != once) std::abort();
  auto from_value = from_json_value<T>(to_json_value(*value));
  if (!from_value || serialize_json(*from_value) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check<Pose>(text); break;
    case 1: check<std::vector<PointField>>(text); break;
    case 2: check<FrameHeader>(text); break;
    case 3: check<std::vector<std::int16_t>>(text); break;
    case 4: check<std::string>(text); break;
    case 5: {
      auto v = json::parse(text);
      if (v) {
        auto again = json::parse(json::dump(*v));
        if (!again || !(*again == *v)) std::abort();
      }
      break;
    }
  }
  return 0;
}
