// The test type with a default, optionals and an enumeration round-trips through each of its forms; the
// listed types do so in schema_type_round_trip_test.cpp.
#include <gtest/gtest.h>

#include <type_traits>

#include "schema_round_trip.hpp"
#include "test_schemas.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace schema_round_trip_test {  // its own names in the unity unit it shares
namespace {

using round_trip::round_trip_failures;
using testing::Options;

TEST(SchemaTypes, TheTypeWalkVisitsEveryDeclaredType) {
  int count = 0;
  for_each_schema_type([&]<class T>(std::type_identity<T>) { ++count; });
  EXPECT_EQ(count, static_cast<int>(ALL_SCHEMA_IDS.size() + kNestedSchemaTypeCount));
}

TEST(SchemaTypes, ATestTypeWithDefaultsOptionalsAndAnEnumRoundTripsThroughEveryForm) {
  EXPECT_EQ(round_trip_failures<Options>(2), "");
  EXPECT_EQ(round_trip_failures<Options>(-1), "");
}

}  // namespace
}  // namespace schema_round_trip_test
}  // namespace zarn::core::schemas
