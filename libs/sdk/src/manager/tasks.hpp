#pragma once
// The manager's background tasks on the client's device events.

#include <memory>
#include <string>
#include <string_view>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/connection_event.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/broadcast.hpp"

namespace zarn::sdk {

class SdkManager;

inline constexpr std::string_view kManagerTarget = "zarn_sdk::manager";

// Once per manager: the close telemetry of every disconnect event, until the channel closes.
asio::awaitable<void> connection_telemetry_task(SdkManager& manager,
                                                rt::broadcast::Receiver<client::ConnectionEvent> events);

// Once per directly held connection: after its first disconnect event that the SDK did not cause itself,
// removes the SDK's state of that very connection.
asio::awaitable<void> disconnect_cleanup_task(SdkManager& manager, std::string name,
                                              rt::broadcast::Receiver<client::ConnectionEvent> events,
                                              std::shared_ptr<client::ClientDevice> device);

}  // namespace zarn::sdk
