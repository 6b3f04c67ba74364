#pragma once
// Which payload types the conversion table serves, without the type list: what a typed template needs to
// constrain its value type. It needs only the type's own declaration, so a header that offers typed
// operations does not pull every schema header into its users (conversion_table.hpp has the table itself).

#include <algorithm>
#include <array>

#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// Ids that the schema table names but the conversion table leaves out: the upgrade exchange has its own
// protocol, SubRecord and FaultEdge are the recorder's own, ExampleOutput is an example.
inline constexpr std::array<SchemaId, 6> NON_CONVERTIBLE_SCHEMA_IDS = {263, 264, 265, 344, 345, 0x9001};

constexpr bool is_non_convertible_schema_id(SchemaId id) {
  return std::ranges::find(NON_CONVERTIBLE_SCHEMA_IDS, id) != NON_CONVERTIBLE_SCHEMA_IDS.end();
}

// A type with a schema id is a payload type of the list (registry.hpp), so one whose id is not left out is a
// type of the conversion table.
template <class T>
concept ConvertiblePayload = schema_id_of<T>().has_value() && !is_non_convertible_schema_id(*schema_id_of<T>());

}  // namespace zarn::core::schemas
