#pragma once
// The param file's normal form, applied at load, at user rebinding and before every save.

#include <cstdint>

#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// Removes `meta`; on a glove also drops obsolete keys and former defaults and moves renamed keys; then prunes empty
// tables. True ("changed") when the result differs from the table as given (without `meta`, pruned), or when the
// table had entries and none are left.
bool param_store_normalize(std::uint8_t device_type, ParamTable& table);

}  // namespace zarn::sdk
