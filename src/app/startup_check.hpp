#pragma once
// The start-up update and Skills check: it runs on a detached thread beside the command and reports its end
// on a one-shot channel, for which the dispatcher waits at most a second after the command.
//
// Its body comes with the `update` command. Until then the check is off, as ZARN_NO_UPDATE_CHECK switches it off:
// nothing is started and no receiver is handed back.

#include <chrono>
#include <optional>

#include "console/output_mode.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::cli {

struct StartupCheckEnded {};
using StartupCheckDone = rt::oneshot::Receiver<StartupCheckEnded>;

std::optional<StartupCheckDone> start_startup_check(OutputMode mode);

// Waits for the check's end at most `limit`; a slower check goes on by itself.
asio::awaitable<void> wait_for_startup_check(std::optional<StartupCheckDone> done, std::chrono::milliseconds limit);

}  // namespace zarn::cli
