#pragma once
// The native backend of a device record: its protocol connection behind a reader-writer lock. Operations
// take the read lock only to use the connection or copy its handle; a disconnect takes the write lock to
// stop the session's tasks and mark it closed. The closed session stays in the record, answering "not
// connected".

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "zarn/client/backend/device_backend.hpp"
#include "zarn/client/device/protocol_connection.hpp"

namespace zarn::client {

class NativeSession {
 public:
  explicit NativeSession(ProtocolConnection connection) : connection_(std::move(connection)) {}

  // Established, not lost and not closed by a disconnect. Never waits on the device.
  bool is_connected() const;

  // Runs `f` on the connection under the read lock.
  template <class F>
  auto with_connection(F&& f) const {
    std::shared_lock lock(mu_);
    return std::invoke(std::forward<F>(f), std::as_const(connection_));
  }

  // Stops the session's tasks and marks it closed; the handle then closes it on the device (outside any
  // lock of the caller's). Nothing when it was closed already.
  std::optional<ConnectionHandle> close();

 private:
  mutable std::shared_mutex mu_;
  ProtocolConnection connection_;
  bool closed_ = false;
};

}  // namespace zarn::client
