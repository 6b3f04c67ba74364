#pragma once
// What a process runs for a device that it shares with other processes, or reaches through another
// process's bridge: the node token that gives the process its place in the takeover queue, the bridge
// watcher that takes the device over when its holder goes, and the disconnect-only watcher that lets go of
// the connection when the bridge stays away.
//
// Takeover, for attached processes with priorities 1 and 2 when the holder dies (liveness 3000 ms):
//   rank 0 waits 4000-4499 ms, finds no "@alive", reconnects by serial and becomes the new holder;
//   rank 1 waits 6000-6499 ms, finds the new "@alive" and re-attaches through it.
//
// Two attached processes may have one priority (each declared its token before it saw the other's), and a holder
// that ends cleanly withdraws its bridge before its node token, which each attached process may or may not still
// see: so the queue is ordered by priority and then by the session's zid, and the tokens of the session whose
// bridge went are left out. Every process then computes the same order, and exactly one is first.
//
// The jobs run on threads of their own, each with a private runtime for its queries, and call the manager's
// blocking operations; the manager's destruction stops and joins them. Everything they use of the process and
// of the manager is in `SharingEnv`, so that tests can run several "processes" in one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/manager/shared_routes.hpp"

namespace zarn::sdk {

class SdkManager;

namespace sharing {

using SessionSource =
    std::function<asio::awaitable<std::expected<client::zenoh::SharedSession, client::ClientError>>()>;

struct SharingEnv {
  SessionSource session;                                      // the process-wide session
  std::function<void(std::chrono::milliseconds)> sleep;       // the calling thread's sleep, cut short by a stop
  std::function<bool()> stopped;                              // the manager is going away (null: never)
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::function<std::expected<rt::RuntimeHandle, rt::RuntimeError>()> make_runtime;  // a job's private runtime
  // A new thread, joined by the manager's destruction; false when none was started (the manager is going away).
  std::function<bool(std::function<void()>)> start_thread;
  std::function<std::expected<bool, SdkError>(const std::string& name, client::DisconnectReason reason,
                                              const std::shared_ptr<client::ClientDevice>& expected)>
      disconnect;
  // connect_target with the serial number as target, the name and no options.
  std::function<std::expected<void, SdkError>(const std::string& sn, const std::string& name)> connect;
};

// The process's session and clock, the manager's job threads, and its disconnect and connect.
SharingEnv process_sharing_env(SdkManager& manager);

// ---- Node token ----
using PriorityReply = rt::oneshot::Sender<std::optional<std::uint32_t>>;

// Declares zarn/<sn>/@node/<highest seen + 1> (saturating), replies with that priority (none when it could
// not) and then holds the token until aborted.
asio::awaitable<void> node_token_task(SessionSource session, std::string key_safe_sn, PriorityReply reply);
// Spawns the task on `runtime` and waits at most 5 s for its reply.
SharingTask start_node_token(SessionSource session, std::string key_safe_sn, const rt::RuntimeHandle& runtime);

// ---- Watchers ----
struct WatcherContext {
  std::string sn;    // as the device reports it
  std::string name;  // the connection name
  std::shared_ptr<std::atomic<bool>> takeover_in_progress = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<client::ClientDevice> device;
  std::uint64_t liveness_timeout_ms = 0;  // bridge watcher only
  std::uint32_t priority = 1;             // bridge watcher only
  SharingEnv env;
};

// Each stays pending while it holds the layer's watcher; aborting or dropping it ends the watcher too.
asio::awaitable<void> bridge_watcher_task(std::shared_ptr<WatcherContext> context);
asio::awaitable<void> disconnect_watcher_task(std::shared_ptr<WatcherContext> context);

// The down callbacks, with the key-safe serial of the removed token (and the zid of the session that held it).
// They never block.
void takeover_on_bridge_down(const std::shared_ptr<WatcherContext>& context, const std::string& key_safe_sn,
                             const std::string& holder_zid);
void recheck_on_bridge_down(const std::shared_ptr<WatcherContext>& context, const std::string& key_safe_sn);

// ---- Jobs ----
struct TakeoverJob {
  std::string key_safe_sn;
  std::shared_ptr<WatcherContext> context;
  std::string holder_zid;  // the session whose bridge went; empty: none is left out of the queue
};
void run_takeover(const TakeoverJob& job);
void recheck_bridge_down(const TakeoverJob& job);

// Index of this session's token of `priority` among the device's node tokens sorted by priority and then by
// zid, those of `holder_zid` left out; 0 when it is not there.
asio::awaitable<std::uint32_t> query_node_rank(SessionSource session, std::string key_safe_sn, std::uint32_t priority,
                                               std::string holder_zid = {});
// Whether any "@alive" token of the device answers; `log_failures` logs a session failure.
asio::awaitable<bool> bridge_alive(SessionSource session, std::string key_safe_sn, bool log_failures);

// 2000 × rank + liveness + jitter + 1000, the jitter being the wall clock's sub-second nanoseconds modulo 500.
std::chrono::milliseconds takeover_wait(std::uint32_t rank, std::uint64_t liveness_timeout_ms,
                                        std::chrono::system_clock::time_point wall);
// "4.123s", "6s", "500ms": the usual debug form of a duration.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace sharing
}  // namespace zarn::sdk
