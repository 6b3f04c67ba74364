#pragma once
// The Zenoh route of discovery: the liveliness tokens "zarn/*/@alive" that other processes publish
// for the devices they hold become "zenoh://<sn>" records. This build has no Zenoh session yet, so
// the route finds nothing; it keeps its place in the scan so that adding the session changes
// nothing else.

#include <expected>
#include <memory>
#include <vector>

#include "zarn/client/discovery_record.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

// A multi-thread runtime with one worker, for the Zenoh scan thread alone.
std::expected<std::shared_ptr<rt::Runtime>, rt::RuntimeError> build_zenoh_scan_runtime();

asio::awaitable<std::vector<DiscoveryRecord>> scan_zenoh();

}  // namespace zarn::client
