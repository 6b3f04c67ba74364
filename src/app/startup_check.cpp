#include "app/startup_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "build_info.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/startup.hpp"
#include "commands/update/state.hpp"
#include "console/terminal.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::cli {
namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<UpdateRefresh> startup_update_check(OutputMode mode) {
  if (is_machine(mode)) return std::nullopt;
  const std::string current(build_info().version);
  const std::uint64_t now = update::unix_now();
  const bool update_part = !env_set("ZARN_NO_UPDATE_CHECK") && !env_set("CI") && console::is_terminal(console::Stream::Stderr);
  const auto state_path = update_part ? update::update_state_path() : std::nullopt;
  const auto state = state_path ? update::load_update_state(*state_path) : std::nullopt;

  std::uint64_t notified_floor = state ? state->notified_at : 0;
  bool noticed = false;
  if (state && update::update_notice_due(*state, current, now)) {
    write_stderr(update::update_notice_text(current, state->latest_version));
    // The stored state as it is now (another process may have refreshed it), with this notice's time.
    update::update_state_locked(*state_path, [&](std::optional<update::UpdateState> stored) {
      update::UpdateState shown = stored.value_or(*state);
      shown.notified_at = std::max(shown.notified_at, now);
      return std::optional(shown);
    });
    notified_floor = now;
    noticed = true;
  }
  if (!noticed && !env_set("ZARN_NO_SKILLS_CHECK")) {
    if (const auto dir = update::skills_install_dir()) {
      if (auto text = update::skills_notice_text(update::skills_status_in(dir, current), current)) write_stderr(*text);
    }
  }

  if (!state_path || !update::update_refresh_due(state, current, now)) return std::nullopt;
  auto [done, ended] = rt::oneshot::channel<StartupCheckEnded>();
  std::jthread worker([done = std::move(done), settings = update::RefreshSettings{.state_path = *state_path,
                                                                                .current_version = current},
                       notified_floor](std::stop_token stop) mutable {
    try {
      update::update_state_writer(notified_floor, settings, std::move(stop));
    } catch (...) {
    }
    (void)std::move(done).send({});
  });
  return UpdateRefresh(std::move(ended), std::move(worker));
}

asio::awaitable<void> await_update_refresh(std::optional<UpdateRefresh> refresh, std::chrono::milliseconds limit) {
  if (!refresh) co_return;
  (void)co_await rt::with_timeout(limit, refresh->ended.recv());
  refresh.reset();  // a refresh still running is stopped, which ends its look-up at once, and joined
}

}  // namespace zarn::cli
