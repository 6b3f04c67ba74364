#include "zarn/client/manager/device_runtime.hpp"

#include <variant>

#include "device/session_core.hpp"
#include "zarn/client/zenoh/session_open.hpp"

namespace zarn::client {
namespace {

std::shared_ptr<detail::SessionCore> native_core(const ClientDevice& device) {
  const auto* native = std::get_if<NativeBackend>(&device.backend());
  if (native == nullptr || !native->session) return nullptr;
  return native->session->with_connection([](const ProtocolConnection& c) { return c.device_connection().core(); });
}

}  // namespace

rt::RuntimeHandle runtime_handle(const ClientDevice& device) {
  if (auto core = native_core(device); core && core->runtime) return core->runtime;
  return zenoh::custom_backend_runtime();
}

std::optional<MessageStats> native_session_counters(const ClientDevice& device) {
  auto core = native_core(device);
  if (!core) return std::nullopt;
  return core->messages.message_stats();
}

}  // namespace zarn::client
