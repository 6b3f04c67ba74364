// Stopping a background task from any kind of caller.
#include "zarn/sdk/background_task.hpp"

#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/task_end.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kBackgroundTaskTarget = "zarn_sdk::background_task";

// The body is a parameter of the coroutine, so it (and whatever it captured) lives as long as the task.
asio::awaitable<void> run_body(BackgroundTask::Body body, rt::CancellationToken cancel) {
  co_await body(std::move(cancel));
}

}  // namespace

BackgroundTask BackgroundTask::spawn(rt::RuntimeHandle runtime, std::string name, Body body) {
  rt::CancellationToken cancel;
  auto join = rt::spawn(runtime, run_body(std::move(body), cancel));
  return BackgroundTask(std::move(runtime), std::move(name), std::move(cancel), std::move(join));
}

bool BackgroundTask::stop(std::chrono::milliseconds timeout) && {
  namespace log = rt::log;
  cancel_.cancel();
  bool ended = false;
  if (rt::current_runtime_kind() == rt::RuntimeKind::CurrentThread) {
    log::debug(kBackgroundTaskTarget, "[{}] current_thread caller: cancel sent without waiting", name_);
  } else {
    // The task ends on its own runtime; this thread only waits for its end, with a deadline that holds even when
    // that runtime has been shut down meanwhile.
    auto outcome = rt::wait_for_end(join_, timeout);
    if (!outcome) {
      log::warn(kBackgroundTaskTarget, "[{}] background task still running after {}, giving up", name_,
                client::duration_debug(timeout));
    } else if (!*outcome) {
      log::warn(kBackgroundTaskTarget, "[{}] background task ended abnormally: {}", name_, outcome->error().to_string());
      ended = true;
    } else {
      log::debug(kBackgroundTaskTarget, "[{}] background task exited", name_);
      ended = true;
    }
  }
  if (!ended) join_.abort();
  join_ = {};
  runtime_.reset();
  return ended;
}

}  // namespace zarn::sdk
