#pragma once
// What the start-up check decides and prints: the update notice (a newer release known from the state, at most
// once a day), the Skills notice, whether the state needs a refresh, and the refresh itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/update/state.hpp"
#include "report/update.hpp"

namespace zarn::cli::update {

// The notice is due: the state was written by this version, knows a newer release, and the last notice is a day
// old (a notice "in the future" is 0 s old).
bool update_notice_due(const UpdateState& state, std::string_view current, std::uint64_t now);
// A look-up is due: no state, a stale one, or one another version wrote.
bool update_refresh_due(const std::optional<UpdateState>& state, std::string_view current, std::uint64_t now);

// The two notices as written to standard error, each with its empty lines around it.
std::string update_notice_text(std::string_view current, std::string_view latest);
// None unless the Skills need an update.
std::optional<std::string> skills_notice_text(const report::SkillsReport& skills, std::string_view current);

struct RefreshSettings {
  std::filesystem::path state_path;
  std::string current_version;
  std::chrono::milliseconds lookup_timeout{2'000};
  std::uint64_t (*now)() = unix_now;
};

// The refresh's body: the latest release looked up and stored with `checked_at` now, keeping the larger of the
// stored `notified_at` and the given one; a failed or stopped look-up leaves the state as it was.
void update_state_writer(std::uint64_t notified_at, const RefreshSettings& settings, std::stop_token stop = {});

}  // namespace zarn::cli::update
