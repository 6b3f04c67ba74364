#pragma once
// for_each_schema_type over one part of the type list, so that a test which instantiates something for every
// schema type compiles in parts, none of them over the whole list. The parts come from one source compiled once
// per part (zarn_test_parts in cmake/zarn.cmake), which defines ZARN_TEST_PART and ZARN_TEST_PARTS:
//
//   TEST(SchemaTypes, ZARN_TEST_PART_NAME(RoundTrip)) {      // RoundTrip_Part0, RoundTrip_Part1, ...
//     for_each_schema_type_part<ZARN_TEST_PART, ZARN_TEST_PARTS>([&]<class T>(std::type_identity<T>) { ... });
//   }

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace detail {

// Every schema type in the order of for_each_schema_type, after a placeholder that lets the list start with
// a comma.
#define ZARN_SCHEMA_TYPE_ENTRY(T) , std::type_identity<T>
using SchemaTypeTuple = std::tuple<std::type_identity<void> ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_TYPE_ENTRY)
                                       ZARN_SCHEMA_NESTED_TYPES(ZARN_SCHEMA_TYPE_ENTRY)>;
#undef ZARN_SCHEMA_TYPE_ENTRY

inline constexpr std::size_t kSchemaTypeCount = std::tuple_size_v<SchemaTypeTuple> - 1;
static_assert(kSchemaTypeCount == ALL_SCHEMA_IDS.size() + kNestedSchemaTypeCount);

}  // namespace detail

// Calls f(std::type_identity<T>{}) for the types of part `Part` of `Parts`: consecutive runs of the list in
// its order, so that the parts together visit every type once.
template <std::size_t Part, std::size_t Parts, class F>
void for_each_schema_type_part(F&& f) {
  static_assert(Part < Parts, "a part of the list is numbered from 0 to Parts - 1");
  constexpr std::size_t begin = detail::kSchemaTypeCount * Part / Parts;
  constexpr std::size_t end = detail::kSchemaTypeCount * (Part + 1) / Parts;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::tuple_element_t<begin + I + 1, detail::SchemaTypeTuple>{}), ...);
  }(std::make_index_sequence<end - begin>{});
}

}  // namespace zarn::core::schemas

// A test name of its own for each part: name_Part<N>.
#define ZARN_TEST_PART_CAT2(a, b) a##b
#define ZARN_TEST_PART_CAT(a, b) ZARN_TEST_PART_CAT2(a, b)
#define ZARN_TEST_PART_NAME(name) ZARN_TEST_PART_CAT(name##_Part, ZARN_TEST_PART)
