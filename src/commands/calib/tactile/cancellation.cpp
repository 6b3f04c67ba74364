#include "commands/calib/tactile/cancellation.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "commands/calib/tactile/output.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::cli::calib::tactile {
namespace {

using Run = rt::JoinHandle<sdk::ExecuteResult>;

// Set once the first press has been taken: the run is in its cancelling stage.
std::atomic<bool> g_cancelling{false};
using Joined = Run::value_type;

constexpr std::string_view kCancelling =
    "\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
    "  press Ctrl+C again to exit without waiting for the SDK\n";

// A run that could not be awaited to its end (it threw, or was dropped) is the executor's failure.
std::expected<sdk::ExecuteResult, Error> tactile_run_poll(Joined joined) {
  if (joined) return std::move(*joined);
  return std::unexpected(Error::caused_by("tactile calibration failed", Error(joined.error().to_string())));
}

// After the first press: the run, unless a second press comes first.
asio::awaitable<Joined> tactile_run_race_second_ctrl_c(const Run& run, rt::CtrlCListener& ctrl_c) {
  auto won = co_await rt::select_random(run.on_join(), ctrl_c.on_press());
  if (won.index() == 1) rt::exit_now(130);
  co_return std::get<0>(std::move(won));
}

asio::awaitable<std::expected<sdk::ExecuteResult, Error>> race(sdk::ExecuteBuilder request) {
  auto ctrl_c = rt::CtrlC::listen();
  if (!ctrl_c) {
    co_return std::unexpected(Error::caused_by("failed to listen for Ctrl+C", Error(ctrl_c.error().message())));
  }
  const rt::CancellationToken token = request.cancel_token();
  const Run run = rt::spawn(sdk::execute_into_future(std::move(request)));
  auto won = co_await rt::select_random(run.on_join(), ctrl_c->on_press());
  if (won.index() == 0) co_return tactile_run_poll(std::get<0>(std::move(won)));
  write_tactile_stderr(kCancelling);
  token.cancel();
  g_cancelling.store(true);
  auto joined = co_await tactile_run_race_second_ctrl_c(run, *ctrl_c);
  co_return tactile_run_poll(std::move(joined));
}

}  // namespace

bool press_ctrl_c_for_the_run(std::chrono::milliseconds wait) {
  ::kill(::getpid(), SIGINT);  // to the process: the signal's handling thread takes it
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!g_cancelling.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::expected<sdk::ExecuteResult, Error> tactile_run_race_ctrl_c(sdk::ExecuteBuilder request) {
  auto flow = race(std::move(request));
  if (auto runtime = rt::Runtime::current()) return runtime->block_on(std::move(flow));
  return (*rt::Runtime::multi_thread())->block_on(std::move(flow));
}

}  // namespace zarn::cli::calib::tactile
