#pragma once
// The one list of schema types: every payload type in the order of ALL_SCHEMA_IDS, then the nested
// types. Every layer that is generic over the payload type dispatches through visit_schema.
// Adding a type: declare it in its family header and add it to the list below (and to the
// instantiation file of its family).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/primitives.hpp"
#include "zarn/core/schemas/schema.hpp"

// Payload types, in the order of ALL_SCHEMA_IDS.
#define ZARN_SCHEMA_PAYLOAD_TYPES(X)       \
  X(std::uint8_t)                          \
  X(std::uint16_t)                         \
  X(std::uint32_t)                         \
  X(std::uint64_t)                         \
  X(std::int8_t)                           \
  X(std::int16_t)                          \
  X(std::int32_t)                          \
  X(std::int64_t)                          \
  X(float)                                 \
  X(double)                                \
  X(bool)                                  \
  X(std::string)                           \
  X(std::vector<std::uint8_t>)             \
  X(std::vector<std::uint16_t>)            \
  X(std::vector<std::int16_t>)             \
  X(std::vector<float>)                    \
  X(std::vector<double>)                   \
  X(::zarn::core::schemas::ExampleOutput)

// Nested types: fields of payload types only, without a schema id.
#define ZARN_SCHEMA_NESTED_TYPES(X)                  \
  X(::zarn::core::schemas::FrameHeader)              \
  X(::zarn::core::schemas::PointField)               \
  X(::zarn::core::schemas::Pose)                     \
  X(::zarn::core::schemas::Quaternion_for_double)    \
  X(::zarn::core::schemas::Quaternion_for_float)     \
  X(::zarn::core::schemas::Vector3)                  \
  X(::zarn::core::schemas::Vector3F64)

namespace zarn::core::schemas {

#define ZARN_SCHEMA_ID_OF(T) *schema_id_of<T>(),
// Every schema id that has a type, in the fixed iteration order of every consumer.
inline constexpr std::array ALL_SCHEMA_IDS = {ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_ID_OF)};
#undef ZARN_SCHEMA_ID_OF

#define ZARN_SCHEMA_COUNT_ONE(T) +1
// How many nested types the list holds (every schema type is a payload type or a nested one).
inline constexpr std::size_t kNestedSchemaTypeCount = 0 ZARN_SCHEMA_NESTED_TYPES(ZARN_SCHEMA_COUNT_ONE);
#undef ZARN_SCHEMA_COUNT_ONE

struct UnknownSchemaId {
  SchemaId id = 0;

  // "no schema type has id 0x1234"
  std::string message() const;
  friend bool operator==(const UnknownSchemaId&, const UnknownSchemaId&) = default;
};

// Calls f(std::type_identity<T>{}) with the payload type of `id`; an id outside the table is an error.
// Every branch of f must return the same type.
template <class F>
auto visit_schema(SchemaId id, F&& f)
    -> std::expected<std::invoke_result_t<F, std::type_identity<std::uint8_t>>, UnknownSchemaId> {
  using R = std::invoke_result_t<F, std::type_identity<std::uint8_t>>;
  using Result = std::expected<R, UnknownSchemaId>;
  auto call = [&]<class T>(std::type_identity<T> t) -> Result {
    static_assert(std::is_same_v<std::invoke_result_t<F, std::type_identity<T>>, R>,
                  "visit_schema: every type's branch must return the same type");
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(t);
      return {};
    } else {
      return std::forward<F>(f)(t);
    }
  };
  switch (id) {
#define ZARN_SCHEMA_VISIT_CASE(T) \
  case *schema_id_of<T>():        \
    return call(std::type_identity<T>{});
    ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_VISIT_CASE)
#undef ZARN_SCHEMA_VISIT_CASE
    default:
      return std::unexpected(UnknownSchemaId{id});
  }
}

// Calls f(std::type_identity<T>{}) for every schema type: the payload types in list order, then the
// nested ones.
template <class F>
void for_each_schema_type(F&& f) {
#define ZARN_SCHEMA_CALL(T) f(std::type_identity<T>{});
  ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SCHEMA_CALL)
  ZARN_SCHEMA_NESTED_TYPES(ZARN_SCHEMA_CALL)
#undef ZARN_SCHEMA_CALL
}

}  // namespace zarn::core::schemas
