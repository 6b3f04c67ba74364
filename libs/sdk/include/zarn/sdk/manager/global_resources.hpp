#pragma once
// The resources that can be subscribed once, merged over the connected devices under "__global__" (such as the
// frame transforms).

#include <vector>

#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/resource_info.hpp"

namespace zarn::sdk {

// Each name once (the first device's row), in the order of the connected devices and their tables.
std::vector<ResourceInfo> list_global_resources(SdkManager& manager);

}  // namespace zarn::sdk
