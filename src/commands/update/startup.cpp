/*
 * Decides when to tell the user about a newer version or outdated Skills, builds those notices,
 * and refreshes the stored state they rest on. The two due checks are pure functions of the state,
 * the running version and the time. update_state_writer fetches the latest release and stores it
 * for later checks; a failed fetch leaves the state as it was.
 */
#include "commands/update/startup.hpp"

#include <algorithm>

#include "commands/update/release.hpp"
#include "console/style.hpp"
#include "zarn/core/semver.hpp"

namespace zarn::cli::update {
namespace {

using console::Stream;

std::string version_step(std::string_view from, std::string_view to) {
  return console::style_cyan(from, Stream::Stderr) + " → " + console::style_cyan(to, Stream::Stderr);
}

}  // namespace

bool update_notice_due(const UpdateState& state, std::string_view current, std::uint64_t now) {
  // The values are unsigned, so a clock set back would wrap to a huge age; it gives 0 instead and
  // the notice waits. With `notified_at` 0 the age is the full clock value, and the notice is due.
  const std::uint64_t since = now > state.notified_at ? now - state.notified_at : 0;
  // A state written by another version of the program is ignored until update_refresh_due has had
  // it replaced.
  return state.current_version == current && core::is_newer_version(state.latest_version, current) &&
         since >= kDaySeconds;
}

bool update_refresh_due(const std::optional<UpdateState>& state, std::string_view current, std::uint64_t now) {
  // The order matters: the missing state is tested first, so the later terms can dereference it.
  return !state || update_state_is_stale(*state, now) || state->current_version != current;
}

std::string update_notice_text(std::string_view current, std::string_view latest) {
  // The release text came from outside: only a version that parsed reaches here (see update_notice_due).
  return "\n" + console::style_yellow_bold("A new version of Zarn CLI is available:", Stream::Stderr) + " " +
         version_step(current, latest) + "\n" + console::style_dim("To upgrade, run:", Stream::Stderr) + " " +
         console::style_cyan_bold("zarn update", Stream::Stderr) + "\n\n";
}

std::optional<std::string> skills_notice_text(const report::SkillsReport& skills, std::string_view current) {
  if (skills.status != report::SkillsStatus::UpdateRequired) return std::nullopt;
  std::string header = console::style_yellow_bold("Zarn CLI skills are out of date:", Stream::Stderr);
  // The installed version may be unreadable; the notice is then shown without the "from → to"
  // part.
  if (skills.version) header += " " + version_step(*skills.version, current);
  return "\n" + header + "\n" + console::style_dim("To sync them, run:", Stream::Stderr) + " " +
         console::style_cyan_bold("zarn update --skills", Stream::Stderr) + "\n\n";
}

void update_state_writer(std::uint64_t notified_at, const RefreshSettings& settings, std::stop_token stop) {
  // The lookup comes before the locked update, so a slow network does not hold up other users of
  // the state file.
  auto release = fetch_latest_release(settings.lookup_timeout, std::move(stop));
  if (!release) return;
  update_state_locked(settings.state_path, [&](std::optional<UpdateState> stored) -> std::optional<UpdateState> {
    return UpdateState{.checked_at = settings.now(),
                       .current_version = settings.current_version,
                       .latest_version = std::string(core::trim_leading_v(release->tag_name)),
                       .latest_url = release->html_url,
                       .notified_at = std::max(notified_at, stored ? stored->notified_at : 0)};
  });
}

}  // namespace zarn::cli::update
