#pragma once
// What one protocol connection shares with its tasks and request handles. Tasks and handles hold it
// by shared pointer; the connection alone owns the tasks.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>

#include "zarn/client/device/session_state.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/message/manager.hpp"
#include "zarn/client/stream/manager.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/mutex.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::detail {

inline constexpr const char* kDeviceTarget = "zarn_client::device";

struct SessionCore {
  SessionCore(MessageManager m, rt::RuntimeHandle r, std::uint32_t timeout_count)
      : messages(std::move(m)), runtime(std::move(r)), session_timeout_count(timeout_count) {}

  MessageManager messages;
  rt::RuntimeHandle runtime;  // the connection's runtime: its own, or the caller's
  SharedSessionState state;
  rt::AsyncMutex time_sync_lock;  // one time-sync exchange at a time
  std::atomic<std::int64_t> clock_offset_us{0};
  std::atomic<std::uint32_t> session_timeout_count;
  std::atomic<bool> failure_reset{false};
  std::atomic<bool> heartbeat_stop{false};
  // Bumped by each start of the heartbeat: an aborted task whose resumption was already queued sees that it is
  // no longer the current one, even after the stop flag has been cleared for its successor.
  std::atomic<std::uint64_t> heartbeat_generation{0};
  std::atomic<bool> heartbeat_lost{false};
  std::atomic<bool> auto_time_sync_stop{false};

  std::shared_ptr<StreamManager> streams() const {
    std::lock_guard lock(streams_mu);
    return streams_;
  }
  void set_streams(std::shared_ptr<StreamManager> s) {
    std::lock_guard lock(streams_mu);
    streams_ = std::move(s);
  }

 private:
  mutable std::mutex streams_mu;
  std::shared_ptr<StreamManager> streams_;  // made once the session is established; a new session replaces it
};

// The blocking bridge: runs op to completion for a blocking caller on the connection's runtime (or in
// place on a multi-thread worker); on a current-thread runtime op is dropped unrun.
// A handle that outlives its connection finds the connection's own runtime shut down: Disconnected,
// rather than waiting for ever on a runtime that runs nothing.
template <class T>
std::expected<T, ClientError> bridge(const rt::RuntimeHandle& runtime,
                                     asio::awaitable<std::expected<T, ClientError>> op) {
  const ClientError gone = ClientError::of(ClientError::Kind::Disconnected);
  if (rt::current_runtime_kind() == rt::RuntimeKind::None && runtime->context().stopped()) {
    return std::unexpected(gone);
  }
  try {
    auto r = rt::run_blocking(runtime, std::move(op));
    if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    return std::move(*r);
  } catch (const std::exception&) {
    return std::unexpected(gone);  // the request was dropped with its runtime
  }
}

// Sends a request and checks the reply's type; the one path of the session's requests.
asio::awaitable<std::expected<core::WireFrame, ClientError>> round_trip(const MessageManager& messages,
                                                                        core::WireFrame request,
                                                                        std::uint8_t expected_type);

// Where a session task goes: the calling thread's runtime when there is one, else the connection's.
rt::RuntimeHandle task_runtime(const SessionCore& core);

// The heartbeat task body (heartbeat_task.cpp). `stop` ends its wait between heartbeats, so that a stopped
// heartbeat that is not in an exchange ends by itself, before its abort reaches it (an abort ends a task by a throw
// through each of its frames).
using DisconnectCallbackFn = std::function<void(DisconnectReason)>;
asio::awaitable<void> heartbeat_task(std::shared_ptr<SessionCore> core, std::uint32_t session_id,
                                     std::uint16_t interval_ms, std::uint64_t generation,
                                     DisconnectCallbackFn callback, rt::CancellationToken stop);

}  // namespace zarn::client::detail
