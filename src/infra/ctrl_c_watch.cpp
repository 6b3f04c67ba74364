#include "infra/ctrl_c_watch.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/task.hpp"

namespace zarn::cli::infra {

CtrlCWatch CtrlCWatch::start() {
  auto listener = rt::CtrlC::listen();
  if (!listener) return none();
  return CtrlCWatch(true, rt::CtrlC::presses());
}

bool CtrlCWatch::pressed() const { return active_ && rt::CtrlC::presses() > baseline_; }

namespace {

std::uint64_t signals_so_far() { return rt::CtrlC::presses() + rt::TermSignal::received(); }

asio::awaitable<void> exit_at_second_signal(rt::SignalListener ctrl_c, rt::SignalListener term, std::uint64_t start) {
  for (;;) {
    co_await rt::select_random(ctrl_c.on_press(), term.on_press());
    if (signals_so_far() >= start + 2) rt::exit_now(kInterruptedExit);
  }
}

}  // namespace

struct SecondPressExit::Task {
  rt::JoinHandle<void> handle;
};

SecondPressExit::SecondPressExit() {
  auto runtime = rt::Runtime::current();
  // Listening first, then counting: a signal comes either before the count or after the listeners.
  auto ctrl_c = rt::CtrlC::listen();
  auto term = rt::TermSignal::listen();
  if (!runtime || !ctrl_c || !term) return;
  task_ = std::make_unique<Task>(
      Task{rt::spawn(runtime, exit_at_second_signal(std::move(*ctrl_c), std::move(*term), signals_so_far()))});
}

SecondPressExit::~SecondPressExit() {
  if (task_) task_->handle.abort();
}

}  // namespace zarn::cli::infra
