/*
 * Watches for Ctrl+C beside a running bundle export or import and words the line that reports it.
 * A coroutine on a runtime of its own waits for presses: the first sets the stop flag of
 * sdk::bundle_run, which the command sees through pressed(), and the second forces the exit. The
 * command and the coroutine share one Watch, whose output path is guarded by its mutex.
 */
#include "commands/user/interrupt.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>

#include "console/lines.hpp"
#include "infra/ctrl_c_watch.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"

namespace zarn::cli::user {

// Held by unique_ptr so that its address stays the same when the BundleInterrupt moves; the
// coroutine keeps a raw pointer to it.
struct BundleInterrupt::Watch {
  BundleAction action;
  std::mutex m;
  std::optional<std::filesystem::path> output;
  std::shared_ptr<rt::Runtime> runtime;  // its own: the command's worker is busy with the files
  std::optional<rt::JoinHandle<void>> task;
  bool active = false;

  std::string line(bool committed) {
    std::lock_guard lock(m);
    return interrupted_line(action, committed, output);
  }
};

namespace {

// The listener is taken by value and so lives in the coroutine frame across both waits.
asio::awaitable<void> watch_presses(rt::CtrlCListener listener, BundleInterrupt::Watch* w) {
  co_await listener.pressed();
  sdk::bundle_run::request_stop();
  co_await listener.pressed();
  sdk::bundle_run::force_exit(infra::kInterruptedExit, [w](bool committed) { return w->line(committed); });
}

}  // namespace

std::string interrupted_line(BundleAction action, bool committed, const std::optional<std::filesystem::path>& output) {
  if (action == BundleAction::Import) {
    return committed ? "import interrupted with Ctrl+C after the install had committed: the profile holds the "
                       "imported calibration data"
                     : "import interrupted with Ctrl+C: nothing was imported, the profile is as it was";
  }
  // Needs the path as well, so set_output has to run before an export commits for the line to name
  // the file.
  if (committed && output) return "export interrupted with Ctrl+C after the bundle was written to " + output->string();
  return "export interrupted with Ctrl+C: no bundle was written";
}

BundleInterrupt::BundleInterrupt(std::unique_ptr<Watch> w) : w_(std::move(w)) {}
BundleInterrupt::BundleInterrupt(BundleInterrupt&&) noexcept = default;

BundleInterrupt BundleInterrupt::watch(BundleAction action) {
  auto w = std::make_unique<Watch>();
  w->action = action;
  auto listener = rt::CtrlC::listen();
  // With no runtime set, the destructor has nothing to stop.
  if (!listener) return BundleInterrupt(std::move(w));
  auto runtime = rt::Runtime::multi_thread({.workers = 1, .thread_name = "zarn-bundle-int"});
  if (!runtime) return BundleInterrupt(std::move(w));  // the handling stays: a press stops at the next boundary
  w->runtime = std::move(*runtime);
  w->task.emplace(rt::spawn(w->runtime, watch_presses(std::move(*listener), w.get())));
  w->active = true;
  return BundleInterrupt(std::move(w));
}

// A moved-from object has no Watch. Otherwise the task is aborted and the runtime shut down here,
// before w_ frees the Watch the task points to.
BundleInterrupt::~BundleInterrupt() {
  if (!w_ || !w_->runtime) return;
  w_->task->abort();
  w_->runtime->shutdown(std::chrono::milliseconds(200));
}

void BundleInterrupt::set_output(const std::filesystem::path& path) {
  std::lock_guard lock(w_->m);
  w_->output = path;
}

bool BundleInterrupt::pressed() const { return sdk::bundle_run::stop_requested(); }

// Reads the commit state at the time of the call, so it belongs after the run has ended and
// cleaned up.
std::uint8_t BundleInterrupt::report() const {
  console::write_stderr(w_->line(sdk::bundle_run::committed()) + "\n");
  return infra::kInterruptedExit;
}

}  // namespace zarn::cli::user
