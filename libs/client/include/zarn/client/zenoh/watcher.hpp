#pragma once
// The bridge watcher: follows a shared device's "zarn/<sn>/@alive" token and turns its appearance and
// disappearance into two callbacks, given the key-safe serial taken from the token's key ("AB.12" → "AB_12")
// and the zid of the session that holds (or held) the token.
//
//   auto task = start_bridge_watcher(*session, "ZH2K0001",
//                                    [](const std::string& sn, const std::string& zid) { /* bridge gone */ },
//                                    [](const std::string& sn, const std::string& zid) { /* bridge there */ });
//
// A token present at the start is reported at once as up. The task runs until the session closes or the
// task is aborted; dropping its handle does not stop it. Callbacks run on the task, one sample at a time.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kWatcherTarget = "zarn_client::zenoh::watcher";

using BridgeCallback = std::function<void(const std::string& key_safe_sn, const std::string& holder_zid)>;

// Declares the liveliness subscriber (with history) and spawns the watcher task on `runtime` (null: the calling
// thread's). The error is the layer's text when the subscriber cannot be declared.
std::expected<rt::JoinHandle<void>, std::string> start_bridge_watcher(const Session& session, std::string_view serial,
                                                                      BridgeCallback down, BridgeCallback up = {},
                                                                      rt::RuntimeHandle runtime = nullptr);

asio::awaitable<void> bridge_watcher_task(Subscriber subscriber, BridgeCallback down, BridgeCallback up);

}  // namespace zarn::client::zenoh
