#pragma once
// The manager's routes through the publish/subscribe layer: a device this process holds and shares gets a
// device bridge, run by its supervisor task on the device's runtime. The other routes answer as
// `unavailable_shared_routes` does.

#include <memory>

#include "zarn/sdk/manager/shared_routes.hpp"

namespace zarn::sdk {

std::shared_ptr<SharedDeviceRoutes> zenoh_shared_routes();

}  // namespace zarn::sdk
