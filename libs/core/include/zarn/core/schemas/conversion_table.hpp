#pragma once
// The conversion table: the payload types that typed payload codecs, typed device access and the
// conversions by schema id serve. It is the type list of registry.hpp without the few types that
// travel only by other roads (the upgrade exchange has its own protocol, SubRecord and FaultEdge are
// the recorder's own, ExampleOutput is an example), so a type added to the list joins it at once.

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>

#include "zarn/core/schemas/convertible.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {

// True for an id of the conversion table; false for 0, the left-out ids and every id without a type.
constexpr bool is_convertible_schema_id(SchemaId id) {
  return std::ranges::find(ALL_SCHEMA_IDS, id) != ALL_SCHEMA_IDS.end() && !is_non_convertible_schema_id(id);
}

inline constexpr std::size_t CONVERTIBLE_SCHEMA_COUNT =
    static_cast<std::size_t>(std::ranges::count_if(ALL_SCHEMA_IDS, is_convertible_schema_id));
static_assert(CONVERTIBLE_SCHEMA_COUNT + NON_CONVERTIBLE_SCHEMA_IDS.size() == ALL_SCHEMA_IDS.size(),
              "every id left out of the conversion table must be an id of the schema table");

// visit_schema over the conversion table: f is instantiated for its types only, and every other
// id (the left-out ones included) is UnknownSchemaId.
template <class F>
auto visit_convertible_schema(SchemaId id, F&& f)
    -> std::expected<std::invoke_result_t<F, std::type_identity<std::uint8_t>>, UnknownSchemaId> {
  using Result = std::expected<std::invoke_result_t<F, std::type_identity<std::uint8_t>>, UnknownSchemaId>;
  auto inner = visit_schema(id, [&]<class T>(std::type_identity<T> t) -> Result {
    if constexpr (ConvertiblePayload<T>) {
      if constexpr (std::is_void_v<typename Result::value_type>) {
        std::forward<F>(f)(t);
        return {};
      } else {
        return std::forward<F>(f)(t);
      }
    } else {
      return std::unexpected(UnknownSchemaId{id});
    }
  });
  if (!inner) return std::unexpected(inner.error());
  return std::move(*inner);
}

}  // namespace zarn::core::schemas
