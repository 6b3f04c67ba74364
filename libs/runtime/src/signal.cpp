#include "zarn/runtime/signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::rt {

namespace {

// The handler may only touch these: an atomic and a pipe write are async-signal-safe.
std::atomic<std::uint64_t> g_presses{0};
int g_pipe[2] = {-1, -1};

void on_sigint(int) {
  g_presses.fetch_add(1, std::memory_order_relaxed);
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

struct Hub {
  std::mutex m;
  detail::WaitQueue waiters;
  std::error_code install_error;
  bool installed = false;
};
Hub& hub() {
  static Hub* h = new Hub;  // lives for the process: the signal thread uses it to the end
  return *h;
}

// Turns presses into wake-ups outside signal context.
void relay() {
  set_current_thread_name("zarn-signal");
  char buf[64];
  for (;;) {
    auto n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(hub().m);
    hub().waiters.wake_all();
  }
}

std::error_code install() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return {errno, std::generic_category()};
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  try {
    std::thread(relay).detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return {errno, std::generic_category()};
  return {};
}

std::mutex g_flush_m;
std::vector<std::function<void()>>& flush_hooks() {
  static auto* hooks = new std::vector<std::function<void()>>;
  return *hooks;
}

}  // namespace

std::expected<CtrlCListener, std::error_code> CtrlC::listen() {
  auto& h = hub();
  std::lock_guard lock(h.m);
  if (!h.installed) {
    h.installed = true;
    h.install_error = install();
  }
  if (h.install_error) return std::unexpected(h.install_error);
  return CtrlCListener(g_presses.load());
}

std::uint64_t CtrlC::presses() { return g_presses.load(); }

std::optional<std::uint64_t> CtrlCListener::PressBranch::poll() {
  auto n = g_presses.load();
  if (n == l->seen_) return std::nullopt;
  l->seen_ = n;
  return n;
}

void CtrlCListener::PressBranch::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(hub().m);
  if (g_presses.load() != l->seen_) {
    w->wake();
    return;
  }
  hub().waiters.add(w);
}

void CtrlCListener::PressBranch::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(hub().m);
  hub().waiters.remove(w);
}

asio::awaitable<std::uint64_t> CtrlCListener::pressed() { return detail::await_one(on_press()); }

void on_exit_flush(std::function<void()> f) {
  std::lock_guard lock(g_flush_m);
  flush_hooks().push_back(std::move(f));
}

void exit_now(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(g_flush_m);
    hooks = flush_hooks();
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zarn::rt
