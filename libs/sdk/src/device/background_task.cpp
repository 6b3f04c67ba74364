// Stopping a background task from any kind of caller.
#include "zarn/sdk/background_task.hpp"

#include "zarn/client/transport/broadcast_collector.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kTarget = "zarn_sdk::background_task";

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
    log::debug(kTarget, "[{}] current_thread caller: cancel sent without waiting", name_);
  } else if (runtime_->context().stopped()) {
    // Its runtime was shut down, so nothing runs the task or a wait for it any more.
    log::debug(kTarget, "[{}] runtime stopped: cancel sent without waiting", name_);
  } else {
    // From a multi-thread worker block_on lends the worker's duties to another thread; from a plain thread it
    // simply waits. Either way the wait runs on the task's own runtime.
    auto outcome = runtime_->block_on(rt::with_timeout(timeout, join_.join()));
    if (!outcome) {
      log::warn(kTarget, "[{}] background task still running after {}, giving up", name_,
                client::duration_debug(timeout));
    } else if (!*outcome) {
      log::warn(kTarget, "[{}] background task ended abnormally: {}", name_, outcome->error().to_string());
      ended = true;
    } else {
      log::debug(kTarget, "[{}] background task exited", name_);
      ended = true;
    }
  }
  if (!ended) join_.abort();
  join_ = {};
  runtime_.reset();
  return ended;
}

}  // namespace zarn::sdk
