#pragma once
// `zarn resources`: a device's parameters and topics with what each allows.

#include "report/device.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {

// One walk over the public list: an entry with get or set is a parameter, one with sub or pub a topic (an entry
// may be both, or neither when it can only be executed). Source order, nothing merged.
report::ResourceListReport build_resource_list(const sdk::Device& device);

}  // namespace zarn::cli
