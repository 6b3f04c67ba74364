// Every listed type round-trips through each of its forms. Compiled once per part of the type list
// (zarn_test_parts), which keeps each part's instantiations small.
#include <gtest/gtest.h>

#include <type_traits>

#include "schema_round_trip.hpp"
#include "zarn/core/schemas/schema_type_parts.hpp"

namespace zarn::core::schemas {
namespace {

using round_trip::round_trip_failures;

TEST(SchemaTypes, ZARN_TEST_PART_NAME(EveryDeclaredTypeRoundTripsThroughEveryForm)) {
  for_each_schema_type_part<ZARN_TEST_PART, ZARN_TEST_PARTS>([&]<class T>(std::type_identity<T>) {
    EXPECT_EQ(round_trip_failures<T>(1), "") << qualified_name<T>();
    EXPECT_EQ(round_trip_failures<T>(-1), "") << qualified_name<T>() << " (initial)";
  });
}

}  // namespace
}  // namespace zarn::core::schemas
