// The jobs of a bridge-down event: the takeover (or re-attachment) and the disconnect-only re-check, each on a
// thread of the manager's jobs with a private runtime for its queries, dropped before the manager is called;
// and those threads.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "manager/sharing_jobs.hpp"
#include "manager/sharing_tasks.hpp"
#include "manager/tasks.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk::sharing {
namespace {

namespace log = rt::log;
namespace zn = client::zenoh;
using namespace std::chrono_literals;

// How long a lost bridge has to come back before `recheck_bridge_down` looks for it and, finding
// none, disconnects.
constexpr auto kGracePeriod = 2s;

// Clears the context's flag whatever way the job ends.
struct ClearFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~ClearFlag() { flag->store(false); }
};

// An empty `stopped` is tested first because calling an empty std::function throws.
bool stopping(const SharingEnv& env) { return env.stopped && env.stopped(); }

}  // namespace

// The sleep, stop and thread functions share ownership of the jobs object and stay usable as long
// as the environment is held. Disconnect and connect keep only a reference to the manager, so they
// may be called only while it lives; the jobs therefore ask `stopping` before going on to it.
SharingEnv process_sharing_env(SdkManager& manager) {
  SharingEnv env;
  env.session = [] { return zn::init_zenoh_session(); };
  std::shared_ptr<SharingJobs> jobs = manager.sharing_jobs();
  env.sleep = [jobs](std::chrono::milliseconds d) { jobs->sleep_for(d); };
  env.stopped = [jobs] { return jobs->stopped(); };
  env.wall_clock = [] { return std::chrono::system_clock::now(); };
  env.make_runtime = [] {
    rt::RuntimeOptions o;
    o.workers = 2;
    o.thread_name = "zarn-takeover";
    return rt::Runtime::multi_thread(std::move(o));
  };
  env.start_thread = [jobs](std::function<void()> job) { return jobs->start(std::move(job)); };
  env.disconnect = [&manager](const std::string& name, client::DisconnectReason reason,
                              const std::shared_ptr<client::ClientDevice>& expected) {
    return manager.disconnect_with_reason(name, reason, expected);
  };
  env.connect = [&manager](const std::string& sn, const std::string& name) -> std::expected<void, SdkError> {
    auto device = manager.connect_target(ConnectTarget::by_sn(sn), name, std::nullopt);
    if (!device) return std::unexpected(std::move(device.error()));
    return {};
  };
  return env;
}

std::chrono::milliseconds takeover_wait(std::uint32_t rank, std::uint64_t liveness_timeout_ms,
                                        std::chrono::system_clock::time_point wall) {
  const auto since_epoch = wall.time_since_epoch();
  std::uint64_t jitter = 0;
  // A clock set before the epoch gets no jitter: its remainder would be negative and wrap to a
  // huge unsigned value.
  if (since_epoch.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    // At 7.300000750 s the sub-second part is 300000750 ns, which gives a jitter of 250.
    jitter = static_cast<std::uint64_t>(nanos) % 500;
  }
  // Rank 1 with a liveness of 3000 and a jitter of 250 waits 2000 + 3000 + 250 + 1000 = 6250 ms.
  // As the jitter stays below 500, neighbouring ranks with equal liveness are at least 1501 ms
  // apart. The rank is widened before the product, which could overflow 32 bits.
  return std::chrono::milliseconds(2000 * static_cast<std::uint64_t>(rank) + liveness_timeout_ms + jitter + 1000);
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  // The padding keeps the places right: 4050 gives "050", trimmed to "05", hence "4.05s" and not
  // "4.5s". For 6000 every zero goes and the point with them.
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, fraction);
}

asio::awaitable<std::uint32_t> query_node_rank(SessionSource session_source, std::string key_safe_sn,
                                               std::uint32_t priority, std::string holder_zid) {
  auto session = co_await session_source();
  if (!session) {
    log::error(kManagerTarget, "Failed to get Zenoh session for rank query: {}", session.error().to_string());
    // Without a session the rank is 0, so the job goes on with the shortest wait instead of giving
    // up.
    co_return 0;
  }
  using Node = std::pair<std::uint32_t, std::string>;  // priority, zid of the session that holds the token
  std::vector<Node> nodes;
  if (auto replies = (*session)->liveliness_get(zn::node_scan_key_expr(key_safe_sn))) {
    while (auto r = co_await replies->recv()) {
      if (!r->result) continue;
      // Counted in, the departed holder's token would move each session sorted behind it one rank
      // back, 2 s more of waiting.
      if (!holder_zid.empty() && r->result->source_zid == holder_zid) continue;
      if (auto n = zn::node_priority_from_key(r->result->key_expr)) nodes.emplace_back(*n, r->result->source_zid);
    }
  }
  // Pairs compare by priority, then zid: (2,"c"), (1,"b"), (1,"a") become (1,"a"), (1,"b"),
  // (2,"c"), with ranks 0, 1 and 2.
  std::sort(nodes.begin(), nodes.end());
  auto it = std::find(nodes.begin(), nodes.end(), Node{priority, (*session)->zid()});
  co_return it == nodes.end() ? 0 : static_cast<std::uint32_t>(it - nodes.begin());
}

// False also stands for "could not ask": with no session or no query, a takeover goes ahead and a
// re-check disconnects.
asio::awaitable<bool> bridge_alive(SessionSource session_source, std::string key_safe_sn, bool log_failures) {
  auto session = co_await session_source();
  if (!session) {
    if (log_failures) {
      log::error(kManagerTarget, "Failed to get Zenoh session for bridge check: {}", session.error().to_string());
    }
    co_return false;
  }
  auto replies = (*session)->liveliness_get(zn::alive_key_expr(key_safe_sn));
  if (!replies) co_return false;
  bool any = false;
  while (auto r = co_await replies->recv()) any = true;
  co_return any;
}

void run_takeover(const TakeoverJob& job) {
  const WatcherContext& c = *job.context;
  // Declared first, so it is destroyed last and covers every return below.
  ClearFlag clear{c.takeover_in_progress};
  auto runtime = c.env.make_runtime();
  if (!runtime) {
    log::warn(kManagerTarget, "[{}] Takeover failed: {}", c.name, rt::to_string(runtime.error()));
    return;
  }
  const std::uint32_t rank =
      (*runtime)->block_on(query_node_rank(c.env.session, job.key_safe_sn, c.priority, job.holder_zid));
  const auto wait = takeover_wait(rank, c.liveness_timeout_ms, c.env.wall_clock());
  log::info(kManagerTarget, "[{}] Bridge down, priority={}, rank={}, waiting {}", c.name, c.priority, rank,
            duration_text(wait));
  c.env.sleep(wait);
  // A stop cuts the sleep short, so the wait may not have run its full length here.
  if (stopping(c.env)) return;
  const bool exists = (*runtime)->block_on(bridge_alive(c.env.session, job.key_safe_sn, true));
  runtime->reset();

  if (exists) {
    log::info(kManagerTarget, "[{}] New bridge already exists, reconnecting via Zenoh", c.name);
    // `c.device` ties the request to the connection this job was started for. A false result means
    // the name is now bound to something else, which must be left alone.
    auto gone = c.env.disconnect(c.name, client::DisconnectReason::UserInitiated, c.device);
    if (!gone) {
      log::error(kManagerTarget, "[{}] Failed to disconnect before bridge replacement: {}", c.name,
                 gone.error().to_string());
      return;
    }
    if (!*gone || stopping(c.env)) return;
    (void)c.env.connect(c.sn, c.name);
    return;
  }
  // Unlike the branch above, an error here does not end the job: the connect is still tried.
  auto gone = c.env.disconnect(c.name, client::DisconnectReason::UserInitiated, c.device);
  if (!gone) {
    log::debug(kManagerTarget, "Disconnect before takeover: {}", gone.error().to_string());
  } else if (!*gone) {
    log::info(kManagerTarget, "[{}] Takeover skipped: alias re-bound", c.name);
    return;
  }
  // Asked again because the disconnect blocks, and the manager may have begun to stop meanwhile.
  if (stopping(c.env)) return;
  if (auto connected = c.env.connect(c.sn, c.name); !connected) {
    log::warn(kManagerTarget, "[{}] Takeover failed: {}", c.name, connected.error().to_string());
  } else {
    log::info(kManagerTarget, "[{}] Takeover succeeded (priority={})", c.name, c.priority);
  }
}

// The flag is cleared by hand, not by `ClearFlag`: it goes back to false when the job stops early,
// the bridge is back or the disconnect fails, and stays set once the disconnect returns without an
// error.
void recheck_bridge_down(const TakeoverJob& job) {
  const WatcherContext& c = *job.context;
  c.env.sleep(kGracePeriod);
  if (stopping(c.env)) {
    c.takeover_in_progress->store(false);
    return;
  }
  bool alive = false;
  // The runtime lives only inside this `if`, so it is gone before the disconnect. If none can be
  // made, `alive` stays false and the connection is dropped.
  if (auto runtime = c.env.make_runtime()) {
    alive = (*runtime)->block_on(bridge_alive(c.env.session, job.key_safe_sn, false));
  }
  if (alive) {
    log::info(kManagerTarget, "[{}] @alive returned within grace period; keeping connection", c.name);
    c.takeover_in_progress->store(false);
    return;
  }
  log::warn(kManagerTarget, "[{}] Bridge still down, disconnecting", c.name);
  if (auto gone = c.env.disconnect(c.name, client::DisconnectReason::HeartbeatTimeout, c.device); !gone) {
    log::warn(kManagerTarget, "[{}] Disconnect on bridge-down failed: {}", c.name, gone.error().to_string());
    c.takeover_in_progress->store(false);
  }
}

// ---- The jobs' threads ----
namespace {

// Each thread must be joined or detached before its std::thread object is destroyed, as destroying
// a joinable one ends the process.
void join_or_leave(std::thread& t) {
  // The last owner may let go of the jobs on a job's own thread, which cannot join itself.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else if (t.joinable()) {
    t.join();
  }
}

}  // namespace

SharingJobs::~SharingJobs() { stop_and_join(); }

bool SharingJobs::start(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_);
    if (stopped_) return false;
    // A long-lived manager starts a job per bridge-down event: the threads that ended are joined here.
    for (auto id : done_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        // Moved out under the lock but joined after it is released, so other jobs need not wait
        // for a thread to exit.
        ended.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    done_.clear();
    const auto id = ++next_id_;
    // The lock is still held here, so even a job that ends at once waits in `finished` until its
    // thread is in the map; an id in `done_` thus never precedes its entry. An exception must not
    // leave `job`, since it would end the process.
    threads_.emplace(id, std::thread([this, id, job = std::move(job)] {
                       job();
                       finished(id);
                     }));
  }
  for (auto& t : ended) join_or_leave(t);
  return true;
}

// Only notes the id, as a thread cannot join itself; the next `start` or `stop_and_join` does
// that.
void SharingJobs::finished(std::uint64_t id) {
  std::lock_guard lock(m_);
  done_.push_back(id);
}

void SharingJobs::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  // The predicate ignores spurious wake-ups and makes a sleep begun after the stop return at once.
  wake_.wait_for(lock, d, [this] { return stopped_; });
}

bool SharingJobs::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

void SharingJobs::stop_and_join() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    // The joins need the threads outside the lock: a running job takes `m_` in `stopped`,
    // `sleep_for` and `finished`, and would deadlock with a join made under it. A second call
    // finds an empty map and does nothing.
    threads.swap(threads_);
    done_.clear();
  }
  wake_.notify_all();
  for (auto& [id, t] : threads) join_or_leave(t);
}

}  // namespace zarn::sdk::sharing
