#include "zarn/client/device/session_streams.hpp"

#include <cstdlib>

#include "session_core.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {

const rt::RuntimeHandle& shared_stream_runtime() {
  // Never torn down: tasks of other process-wide runtimes may still send through it at exit.
  static const auto* runtime = new rt::RuntimeHandle([] {
    rt::RuntimeOptions o;
    o.workers = 1;
    o.thread_name = "zarn-stream-send";
    auto made = rt::Runtime::multi_thread(std::move(o));
    if (!made) {
      rt::log::error(detail::kDeviceTarget, "Failed to create the shared stream runtime: {}", rt::to_string(made.error()));
      std::abort();
    }
    return *made;
  }());
  return *runtime;
}

std::expected<void, ClientError> send_stream_data(StreamDataSender& sender, std::uint16_t stream_id,
                                                  std::span<const std::uint8_t> data) {
  // Checked first, so that a current-thread caller never makes the shared runtime either.
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) {
    return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  if (rt::current_runtime_kind() == rt::RuntimeKind::MultiThread) {
    return detail::bridge(rt::Runtime::current(), sender.send(stream_id, std::move(bytes)));
  }
  return detail::bridge(shared_stream_runtime(), sender.send(stream_id, std::move(bytes)));
}

}  // namespace zarn::client
