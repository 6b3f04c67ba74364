#pragma once
// The Zenoh route of discovery: the liveliness tokens "zarn/*/@alive" that other processes of this user
// on this host publish for the devices they hold (or that a device speaking the layer declares) become
// "zenoh://<sn>" records, one per token answering within 3 s, on the process-wide session.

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
