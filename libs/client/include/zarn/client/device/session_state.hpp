#pragma once
// The state of one device session, shared by the connection, its tasks and its request handles.
// It is read and written under short locks only: copy what is needed, release, then do the work.
//
//   auto shared = std::make_shared<SharedSessionState>();
//   shared->update([](SessionState& s) { s.state = SessionPhase::Identified; });
//   std::uint32_t id = shared->read().session_id;

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "zarn/client/device/device_info.hpp"
#include "zarn/client/discovery/discover_reply.hpp"

namespace zarn::client {

enum class SessionPhase : std::uint8_t { Idle = 0, Identified = 1, Established = 2, Closing = 3 };
std::string_view to_string(SessionPhase p);  // "Idle", "Identified", "Established", "Closing"

// The last DISCOVER reply: its head, then its body.
struct DeviceIdentity {
  std::uint16_t status = 0;
  std::uint8_t version = 0;
  DiscoverReply reply;

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct SessionState {
  std::uint64_t established_at_ms = 0;  // host UTC of the accepted HELLO
  std::uint32_t session_id = 0;         // 0 while no session exists
  std::optional<DeviceIdentity> identity;
  std::uint16_t heartbeat_interval_ms = 1000;  // granted in HELLO
  SessionPhase state = SessionPhase::Idle;
  std::uint8_t granted_timeout_count = 3;  // granted in HELLO; kept for information

  // Back to Idle with no session; the granted values stay.
  void reset() {
    state = SessionPhase::Idle;
    session_id = 0;
    established_at_ms = 0;
    identity.reset();
  }

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

class SharedSessionState {
 public:
  SessionState read() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  template <class F>
  auto update(F&& f) {
    std::unique_lock lock(mu_);
    return std::invoke(std::forward<F>(f), state_);
  }

 private:
  mutable std::shared_mutex mu_;
  SessionState state_;
};

}  // namespace zarn::client
