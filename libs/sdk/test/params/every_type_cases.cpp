// The every-type parameter cases of one part of the type list (compiled once per part: zarn_test_parts).
#include <type_traits>

#include "params/every_type_cases.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/schema_type_parts.hpp"
#include "zarn/sdk/params/schema_value.hpp"

namespace zarn::sdk::test {
namespace {

namespace json = core::json;
namespace schemas = core::schemas;

// Both lambdas in type_case encode through this function, so a value before storage and the one
// read back can be compared as bytes, with no equality operator needed on T.
template <class T>
std::vector<std::uint8_t> postcard_of(const T& v) {
  std::vector<std::uint8_t> bytes;
  core::PostcardWriter w(bytes);
  schemas::Codec<T>::write_postcard(w, v);
  return bytes;
}

// Neither lambda captures anything, which is what lets them convert to the plain function pointers
// of TypeCase. T is fixed inside them, so callers need only the descriptor.
template <class T>
TypeCase type_case(std::size_t index) {
  return {
      index,
      &schemas::Codec<T>::descriptor(),
      [](const json::Value& sample) -> std::expected<StoredValue, std::string> {
        T v{};
        std::string error;
        if (!schemas::Codec<T>::from_value(sample, v, error)) return std::unexpected("sample does not read: " + error);
        auto p = to_param_value(v);
        if (!p) return std::unexpected(p.error());
        return StoredValue{std::move(*p), postcard_of(v)};
      },
      [](const ParamValue& stored) -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto v = from_param_value<T>(stored);
        if (!v) return std::unexpected(v.error().to_string());
        return postcard_of(*v);
      },
  };
}

// Initialised for its side effect: each part registers its cases, in no fixed order between parts,
// so every case carries its index.
[[maybe_unused]] const bool added = [] {
  constexpr std::size_t count = schemas::detail::kSchemaTypeCount;
  // List index of this part's first type. Ten types in three parts would start at 0, 3 and 6.
  std::size_t index = count * ZARN_TEST_PART / ZARN_TEST_PARTS;
  std::vector<TypeCase> cases;
  schemas::for_each_schema_type_part<ZARN_TEST_PART, ZARN_TEST_PARTS>(
      [&]<class T>(std::type_identity<T>) { cases.push_back(type_case<T>(index++)); });
  add_type_cases(std::move(cases), count);
  return true;
}();

}  // namespace
}  // namespace zarn::sdk::test
