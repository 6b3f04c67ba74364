#include "app/startup_check.hpp"

#include "zarn/runtime/time.hpp"

namespace zarn::cli {

std::optional<StartupCheckDone> start_startup_check(OutputMode) { return std::nullopt; }

asio::awaitable<void> wait_for_startup_check(std::optional<StartupCheckDone> done, std::chrono::milliseconds limit) {
  if (!done) co_return;
  (void)co_await rt::with_timeout(limit, done->recv());
}

}  // namespace zarn::cli
