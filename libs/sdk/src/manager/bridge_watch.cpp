// The watchers of a connection through another process's bridge, and their down callbacks.
#include "manager/sharing_tasks.hpp"
#include "manager/tasks.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/watcher.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::sharing {
namespace {

namespace log = rt::log;
namespace zn = client::zenoh;
using namespace std::chrono_literals;

// Aborts the layer's watcher task when the SDK task ends, is aborted or is dropped, so that no callback starts
// after the device's removal.
struct AbortOnExit {
  rt::JoinHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

// Format strings filled in at run time through fmt::runtime, so the compiler does not check their
// placeholders against the arguments. no_session takes one argument, the error, and start_failed
// takes two, the device name and then the error.
struct WatcherTexts {
  std::string_view no_session;
  std::string_view start_failed;
};

// The common body of both watcher tasks. Its parameters are taken by value because the coroutine
// outlives the call expression and keeps using them after it suspends. A failure to get the
// session or to start the watcher is logged and ends the task, without a retry and without a call
// of started.
asio::awaitable<void> watch(std::shared_ptr<WatcherContext> context, zn::BridgeCallback down, WatcherTexts texts,
                            std::function<void()> started) {
  auto session = co_await context->env.session();
  if (!session) {
    log::error(kManagerTarget, fmt::runtime(texts.no_session), session.error().to_string());
    co_return;
  }
  auto watcher = zn::start_bridge_watcher(**session, context->sn, std::move(down));
  if (!watcher) {
    log::error(kManagerTarget, fmt::runtime(texts.start_failed), context->name, watcher.error());
    co_return;
  }
  AbortOnExit guard{std::move(*watcher)};
  started();
  // The endless wait keeps this frame, and with it the guard, alive. Returning here would abort
  // the watcher just started.
  for (;;) co_await rt::sleep(24h);
}

// The callbacks deliver the serial number in its key-safe form while the context holds the raw
// one, so the raw one is converted before the comparison. Compared directly, a serial number that
// the conversion changes would never match.
bool same_device(const WatcherContext& context, const std::string& key_safe_sn) {
  return zn::sanitize_key_segment(context.sn) == key_safe_sn;
}

}  // namespace

asio::awaitable<void> bridge_watcher_task(std::shared_ptr<WatcherContext> context) {
  // The callback holds its own share of the context, because it is moved into the layer's watcher
  // and runs apart from this frame.
  auto down = [context](const std::string& sn, const std::string& holder) {
    takeover_on_bridge_down(context, sn, holder);
  };
  co_await watch(context, std::move(down),
                 {"Failed to get Zenoh session for watcher: {}", "Failed to start bridge watcher for '{}': {}"},
                 [&context] {
                   log::info(kManagerTarget, "Started bridge watcher for '{}' (sn: {}, priority={})", context->name,
                             context->sn, context->priority);
                 });
}

asio::awaitable<void> disconnect_watcher_task(std::shared_ptr<WatcherContext> context) {
  auto down = [context](const std::string& sn, const std::string&) { recheck_on_bridge_down(context, sn); };
  co_await watch(context, std::move(down),
                 {"Failed to get Zenoh session for disconnect watcher: {}",
                  "Failed to start disconnect-only watcher for '{}': {}"},
                 [&context] {
                   log::info(kManagerTarget, "Started disconnect-only bridge watcher for '{}' (sn: {})",
                             context->name, context->sn);
                 });
}

// Starts one takeover thread per bridge loss. exchange(true) returns the old flag, so of two
// events arriving together the first reads false and goes on, and the second reads true and
// leaves.
void takeover_on_bridge_down(const std::shared_ptr<WatcherContext>& context, const std::string& key_safe_sn,
                             const std::string& holder_zid) {
  if (!same_device(*context, key_safe_sn)) return;
  if (context->takeover_in_progress->exchange(true)) {
    log::debug(kManagerTarget, "Takeover already in progress, skipping duplicate bridge-down event");
    return;
  }
  // The job carries copies of both strings and a share of the context, since the callback's
  // references may be gone when the thread runs. The flag is given back here only when no thread
  // started; otherwise it is still the job's when this returns.
  if (!context->env.start_thread([job = TakeoverJob{key_safe_sn, context, holder_zid}] { run_takeover(job); })) {
    context->takeover_in_progress->store(false);
  }
}

// Uses the same flag as the takeover, so a re-check and a takeover on one context exclude each
// other. The job's holder stays empty, as this path is not given one.
void recheck_on_bridge_down(const std::shared_ptr<WatcherContext>& context, const std::string& key_safe_sn) {
  if (!same_device(*context, key_safe_sn)) return;
  if (context->takeover_in_progress->exchange(true)) return;
  log::warn(kManagerTarget, "[{}] Bridge down (sn={}), re-checking after grace period", context->name, key_safe_sn);
  if (!context->env.start_thread([job = TakeoverJob{key_safe_sn, context, {}}] { recheck_bridge_down(job); })) {
    context->takeover_in_progress->store(false);
  }
}

}  // namespace zarn::sdk::sharing
