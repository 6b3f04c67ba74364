#pragma once
// Where a device's own asynchronous work runs, and the link counters of its native message layer.
//
//   auto rt = runtime_handle(*dev);             // spawn the device's background tasks here
//   auto c = native_session_counters(*dev);     // requests, retries, time-outs; none off the native path

#include <optional>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

// The runtime that serves the device: a native session's connection runtime (its own, or the one it was
// opened on), the custom backends' shared runtime otherwise.
rt::RuntimeHandle runtime_handle(const ClientDevice& device);

// The native message layer's counters; none for other backends.
std::optional<MessageStats> native_session_counters(const ClientDevice& device);

}  // namespace zarn::client
