/*
 * Turns SIGINT and SIGTERM into wake-ups for waiting listeners, and runs registered flush hooks
 * before the process exits at once. The signal handler adds to its signal's count and writes a
 * byte to a pipe; a detached relay thread reads the pipe and wakes the waiters under the slot's
 * mutex, which the handler must never take. A listener compares that count with the one it last
 * saw, so a signal that lands between two waits is found by the next poll. The first listen on a
 * signal installs its handler, and the first on either starts the relay.
 */
#include "zarn/runtime/signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::rt {

namespace detail {

// One handled signal. The handler may only touch the count and the pipe (async-signal-safe).
struct SignalSlot {
  explicit SignalSlot(int signal_number) : signo(signal_number) {}
  int signo;
  std::atomic<std::uint64_t> count{0};
  std::mutex m;
  WaitQueue waiters;
  std::error_code install_error;
  bool installed = false;
};

}  // namespace detail

namespace {

using detail::SignalSlot;

int g_pipe[2] = {-1, -1};

// Live for the process: the relay thread uses them to the end.
SignalSlot& sigint_slot() {
  static auto* s = new SignalSlot(SIGINT);
  return *s;
}
SignalSlot& sigterm_slot() {
  static auto* s = new SignalSlot(SIGTERM);
  return *s;
}

// The slot's static is built before its handler is installed, because listen_on already holds a
// reference to it. The call here therefore neither allocates nor initialises anything in signal
// context.
void on_signal(int signo) {
  (signo == SIGTERM ? sigterm_slot() : sigint_slot()).count.fetch_add(1, std::memory_order_relaxed);
  // write may change errno, and the interrupted code may be about to read its own value.
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Turns signals into wake-ups outside signal context.
void relay() {
  set_current_thread_name("zarn-signal");
  char buf[64];
  for (;;) {
    auto n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The bytes do not say which signal came, and one read may collect several, so both slots are
    // woken. A waiter whose count did not move polls, finds nothing and waits again.
    for (SignalSlot* slot : {&sigint_slot(), &sigterm_slot()}) {
      std::lock_guard lock(slot->m);
      slot->waiters.wake_all();
    }
  }
}

// The pipe and its relay thread, once for every signal.
std::error_code start_relay() {
  static std::mutex m;
  static std::optional<std::error_code> started;
  std::lock_guard lock(m);
  // The first outcome is kept, a failure included: later calls return the same error and do not
  // try again.
  if (started) return *started;
  started = std::error_code{};
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    started = std::error_code(errno, std::generic_category());
  } else {
    try {
      std::thread(relay).detach();
    } catch (const std::system_error& e) {
      started = e.code();
    }
  }
  return *started;
}

std::error_code install(int signo) {
  if (auto e = start_relay()) return e;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(signo, &sa, nullptr) != 0) return {errno, std::generic_category()};
  return {};
}

std::expected<std::uint64_t, std::error_code> listen_on(SignalSlot& slot) {
  std::lock_guard lock(slot.m);
  if (!slot.installed) {
    // Set before the attempt, so it means tried rather than succeeded; a failure stays in
    // install_error and is returned to each later listener.
    slot.installed = true;
    slot.install_error = install(slot.signo);
  }
  if (slot.install_error) return std::unexpected(slot.install_error);
  // Starting from the present count hides earlier signals from a new listener.
  return slot.count.load();
}

std::mutex g_flush_m;
std::vector<std::function<void()>>& flush_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

}  // namespace

std::expected<SignalListener, std::error_code> CtrlC::listen() {
  auto seen = listen_on(sigint_slot());
  if (!seen) return std::unexpected(seen.error());
  return SignalListener(&sigint_slot(), *seen);
}

std::uint64_t CtrlC::presses() { return sigint_slot().count.load(); }

std::expected<SignalListener, std::error_code> TermSignal::listen() {
  auto seen = listen_on(sigterm_slot());
  if (!seen) return std::unexpected(seen.error());
  return SignalListener(&sigterm_slot(), *seen);
}

std::uint64_t TermSignal::received() { return sigterm_slot().count.load(); }

// Signals that arrive between two polls are merged: with 2 seen and a count of 5 it returns 5
// once, then nothing until the count reaches 6.
std::optional<std::uint64_t> SignalListener::PressBranch::poll() {
  auto n = l->slot_->count.load();
  if (n == l->seen_) return std::nullopt;
  l->seen_ = n;
  return n;
}

void SignalListener::PressBranch::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(l->slot_->m);
  // The handler counts without the mutex, but writes its byte afterwards. A signal missed by this
  // check therefore has its relay pass still to come, and that pass needs this mutex, so it finds
  // the waiter in the queue.
  if (l->slot_->count.load() != l->seen_) {
    w->wake();
    return;
  }
  l->slot_->waiters.add(w);
}

void SignalListener::PressBranch::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(l->slot_->m);
  l->slot_->waiters.remove(w);
}

asio::awaitable<std::uint64_t> SignalListener::pressed() { return detail::await_one(on_press()); }

void on_exit_flush(std::function<void()> f) {
  std::lock_guard lock(g_flush_m);
  flush_hooks().push_back(std::move(f));
}

void exit_now(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(g_flush_m);
    // Run from a copy, so a hook may call on_exit_flush without deadlock; what it adds is not run
    // by this call. The last hook registered runs first.
    hooks = flush_hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  log::flush();
  std::fflush(nullptr);
  // Skips atexit handlers and static destructors, which is why the log and the stdio buffers are
  // flushed by hand above.
  std::_Exit(code);
}

}  // namespace zarn::rt
