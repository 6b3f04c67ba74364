#include "zarn/client/manager/device_runtime.hpp"

#include <cstdlib>

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/runtime/log.hpp"
#include "zenoh/session_core.hpp"

namespace zarn::client {

const rt::RuntimeHandle& custom_backend_runtime() {
  // Never torn down: tasks of other process-wide runtimes may still reach it at exit.
  static const auto* runtime = new rt::RuntimeHandle([] {
    rt::RuntimeOptions o;
    o.thread_name = "zarn-cppnative";
    o.workers = 2;  // a custom backend's tasks are few and do not block
    auto made = rt::Runtime::multi_thread(std::move(o));
    if (!made) {
      rt::log::error("zarn_client::manager", "Failed to create the custom backend runtime: {}",
                     rt::to_string(made.error()));
      std::abort();
    }
    return *made;
  }());
  return *runtime;
}

rt::RuntimeHandle runtime_handle(const ClientDevice& device) {
  if (const auto* n = std::get_if<NativeBackend>(&device.backend())) {
    return n->session->with_connection([](const ProtocolConnection& c) { return c.device_connection().runtime(); });
  }
  if (const auto* z = zenoh_backend_of(device.backend())) return z->zenoh_runtime_handle();
  return custom_backend_runtime();
}

std::optional<rt::RuntimeHandle> stream_receiver_runtime(const ClientDevice& device) {
  if (zenoh_backend_of(device.backend())) return zenoh::detail::layer_runtime();
  return std::nullopt;
}

rt::RuntimeHandle task_runtime_for(const ClientDevice& device) {
  // Only a native device prefers the caller's runtime.
  if (std::holds_alternative<NativeBackend>(device.backend())) {
    if (auto here = rt::Runtime::current()) return here;
  }
  return runtime_handle(device);
}

}  // namespace zarn::client
