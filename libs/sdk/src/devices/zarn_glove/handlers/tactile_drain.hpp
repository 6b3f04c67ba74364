#pragma once
// The loop of the tactile contact handlers: on each upstream item it first takes every further item already
// waiting and works only on the newest, so that a slow model never builds a backlog; what it skipped is counted
// as lag. Ends when the upstream closes (DEBUG) or nobody reads the output any more.

#include <functional>
#include <string>
#include <string_view>

#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {

struct DrainLoop {
  std::string_view target;
  std::string_view name;  // the resource: "tactile_residual", "tactile_binary"
  std::string serial;
  HandlerStep step;               // the newest item in, an output or nothing out
  std::function<void()> on_end{};  // when the handler ends, either way
};

rt::broadcast::Receiver<HubMessage> start_drain_loop(const rt::RuntimeHandle& runtime,
                                                     rt::broadcast::Receiver<HubMessage> upstream,
                                                     std::size_t capacity, DrainLoop loop);

}  // namespace zarn::sdk::glove
