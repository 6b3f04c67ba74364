#pragma once
// The manager's routes through the publish/subscribe layer: a device this process holds and shares gets a
// device bridge, run by its supervisor task on the device's runtime; a device another process shares, or one
// that speaks the layer itself, is connected through the client's `connect_zenoh` (its record's backend is
// Zenoh, so it goes "through a bridge"). Every process that uses a shared device declares its node token; a
// connection through a bridge gets the watcher that takes the device over when its holder goes, or the one
// that only lets go of the connection.

#include <memory>

#include "zarn/sdk/manager/shared_routes.hpp"

namespace zarn::sdk {

std::shared_ptr<SharedDeviceRoutes> zenoh_shared_routes();

}  // namespace zarn::sdk
