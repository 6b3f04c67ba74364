/*
 * Guards a connection with a closed flag under one lock; only the first close suspends its tasks
 * and yields their handle.
 */
#include "zarn/client/backend/native_session.hpp"

#include <mutex>

namespace zarn::client {

bool NativeSession::is_connected() const {
  std::shared_lock lock(mu_);
  return !closed_ && connection_.is_connected();
}

std::optional<ConnectionHandle> NativeSession::close() {
  std::unique_lock lock(mu_);
  if (closed_) return std::nullopt;
  closed_ = true;
  return connection_.suspend_session_tasks();
}

}  // namespace zarn::client
