// Every type of the conversion table reads under its own id. Compiled once per part of the type list
// (zarn_test_parts), which keeps each part's instantiations small.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "one_row.hpp"
#include "zarn/client/manager/typed_ops.hpp"
#include "zarn/core/schemas/conversion_table.hpp"
#include "zarn/core/schemas/schema_type_parts.hpp"

namespace zarn::client::test {
namespace {

constexpr std::uint8_t kPostcard = 0;

// Every member reads its own id (the rule itself is the one check_schema of every operation).
TEST(TypedOps, ZARN_TEST_PART_NAME(EveryTypeOfTheConversionTableReadsUnderItsOwnId)) {
  core::schemas::for_each_schema_type_part<ZARN_TEST_PART, ZARN_TEST_PARTS>([&]<class T>(std::type_identity<T>) {
    if constexpr (core::schemas::ConvertiblePayload<T>) {
      const std::uint16_t id = *core::schemas::schema_id_of<T>();
      SCOPED_TRACE(id);
      auto [backend, dev] = one_row(id, kPostcard);
      const auto own = get_typed<T>(*dev, "p");
      EXPECT_FALSE(!own && own.error().kind == ClientError::Kind::SchemaMismatch);
      auto [other_backend, other] = one_row(id == 1 ? 2 : 1, kPostcard);
      EXPECT_EQ(get_typed<T>(*other, "p").error(), ClientError::schema_mismatch("p", id, id == 1 ? 2 : 1));
    }
  });
}

#if ZARN_TEST_PART == 0
// That the table holds the 119 types the parts above read (once, in the first part).
TEST(TypedOps, TheConversionTableHolds119Types) {
  std::size_t types = 0;
  for (const auto id : core::schemas::ALL_SCHEMA_IDS) {
    types += core::schemas::visit_convertible_schema(id, []<class T>(std::type_identity<T>) {}).has_value() ? 1 : 0;
  }
  EXPECT_EQ(types, 119u);
}
#endif

}  // namespace
}  // namespace zarn::client::test
