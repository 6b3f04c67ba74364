#pragma once
// The start-up update and Skills check: before the command it may print one notice on standard error (from the
// state file, never from the network), and it may start a refresh of the state on a thread of its own, whose end
// the dispatcher waits for at most a second after the command.

#include <chrono>
#include <optional>
#include <thread>

#include "console/output_mode.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::cli {

struct StartupCheckEnded {};
// A refresh under way. Its thread is stopped and joined when this goes: left running, it would still be inside
// the HTTP library while the process exits.
struct UpdateRefresh {
  UpdateRefresh(rt::oneshot::Receiver<StartupCheckEnded> ended, std::jthread worker = {})
      : ended(std::move(ended)), worker(std::move(worker)) {}

  rt::oneshot::Receiver<StartupCheckEnded> ended;
  std::jthread worker;
};

// The check; the refresh it started, if any. Every failure is silent.
std::optional<UpdateRefresh> startup_update_check(OutputMode mode);

// Waits for the refresh's end at most `limit`; a slower refresh is then stopped.
asio::awaitable<void> await_update_refresh(std::optional<UpdateRefresh> refresh, std::chrono::milliseconds limit);

}  // namespace zarn::cli
