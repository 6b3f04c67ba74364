/*
 * Routes stream messages by stream id to the sender registered for it, and tells the caller
 * whether there was a route, so that the actor can count messages without one.
 */
#include "zarn/client/message/dispatcher.hpp"

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {
constexpr const char* kDispatcherTarget = "zarn_client::message::actor";
}

void DispatcherTable::register_stream(std::uint16_t stream_id, StreamSender sender) {
  rt::log::debug(kDispatcherTarget, "Registering stream dispatcher for stream_id={}", stream_id);
  // An id registered again gets the new sender in place of the old.
  streams_.insert_or_assign(stream_id, std::move(sender));
}

void DispatcherTable::unregister_stream(std::uint16_t stream_id) {
  rt::log::debug(kDispatcherTarget, "Unregistering stream dispatcher for stream_id={}", stream_id);
  streams_.erase(stream_id);
}

bool DispatcherTable::deliver(std::uint16_t stream_id, std::vector<std::uint8_t> data) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return false;
  auto message = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  if (!it->second.send(std::move(message))) {
    rt::log::debug(kDispatcherTarget, "No active subscribers for stream_id={}, data dropped", stream_id);
  }
  // A send that fails still counts as routed.
  return true;
}

}  // namespace zarn::client
