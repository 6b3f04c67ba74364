// The typed SET of a device handle, compiled for every type of the conversion table.
#include "device/typed_access.hpp"
#include "zarn/core/schemas/conversion_table.hpp"

namespace zarn::sdk::detail {

// Naming the instance's address makes the compiler emit it; the other types of the list get an empty record.
template <class T, bool = core::schemas::ConvertiblePayload<T>>
struct TypedSetInstance {};
template <class T>
struct TypedSetInstance<T, true> {
  static constexpr auto fn = &Device::set_typed<T>;
};

#define ZARN_SDK_TYPED_SET(T) template struct TypedSetInstance<T>;
ZARN_SCHEMA_PAYLOAD_TYPES(ZARN_SDK_TYPED_SET)
#undef ZARN_SDK_TYPED_SET

}  // namespace zarn::sdk::detail
