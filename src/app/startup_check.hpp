#pragma once
// The start-up update and Skills check: before the command it may print one notice on standard error (from the
// state file, never from the network), and it may start a refresh of the state on a detached thread, whose end
// the dispatcher waits for at most a second after the command.

#include <chrono>
#include <optional>

#include "console/output_mode.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::cli {

struct StartupCheckEnded {};
using UpdateRefresh = rt::oneshot::Receiver<StartupCheckEnded>;

// The check; the refresh it started, if any. Every failure is silent.
std::optional<UpdateRefresh> startup_update_check(OutputMode mode);

// Waits for the refresh's end at most `limit`; a slower refresh goes on by itself and is abandoned at exit.
asio::awaitable<void> await_update_refresh(std::optional<UpdateRefresh> refresh, std::chrono::milliseconds limit);

}  // namespace zarn::cli
