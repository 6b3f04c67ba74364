#pragma once
// The time-sync exchange over a session and the automatic task that repeats it.

#include <cstdint>
#include <expected>
#include <memory>

#include "session_core.hpp"
#include "zarn/client/time_sync.hpp"

namespace zarn::client::detail {

inline constexpr const char* kTimeSyncTarget = "zarn_client::time_sync";

// One exchange from T1 on; the caller holds the time-sync lock.
asio::awaitable<std::expected<TimeSyncResult, ClientError>> time_sync_locked(SessionCore& core,
                                                                             std::uint32_t session_id,
                                                                             SyncClock& clock);
// Checks the session, takes the lock, then exchanges. No session: Disconnected, nothing sent.
asio::awaitable<std::expected<TimeSyncResult, ClientError>> time_sync(std::shared_ptr<SessionCore> core,
                                                                      std::shared_ptr<SyncClock> clock);

// `stop` ends its wait between exchanges, as the heartbeat's (session_core.hpp).
asio::awaitable<void> auto_time_sync_task(std::shared_ptr<SessionCore> core, rt::Duration interval,
                                          rt::CancellationToken stop);

}  // namespace zarn::client::detail
