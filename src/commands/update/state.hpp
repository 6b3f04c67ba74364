#pragma once
// The update state: what the last release look-up found and when the update notice was last shown, in
// ~/.zarn/cli/state.json. Every failure here counts as no state, or leaves the old file as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::cli::update {

struct UpdateState {
  std::uint64_t checked_at = 0;     // Unix seconds of the last successful look-up
  std::string current_version = {};  // the program that made it
  std::string latest_version = {};   // the latest release's tag without its leading "v"s
  std::string latest_url = {};       // that release's page
  std::uint64_t notified_at = 0;     // Unix seconds of the last update notice

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

inline constexpr std::uint64_t kDaySeconds = 86'400;

// HOME when set and not empty; the state and the Skills live under it, never under the passwd entry's home.
std::optional<std::filesystem::path> home_from_env();
// HOME/.zarn/cli/state.json; none without HOME.
std::optional<std::filesystem::path> update_state_path();

// None when the file is missing, unreadable or not a state (every key but `notified_at` is required).
std::optional<UpdateState> load_update_state();
std::optional<UpdateState> load_update_state(const std::filesystem::path& path);
// Pretty JSON (two spaces, no trailing newline) through state.json.tmp, synced, mode 0600, then renamed over the
// file; failures are ignored and leave the old file whole.
void save_update_state(const UpdateState& state);
void save_update_state(const std::filesystem::path& path, const UpdateState& state);

// Reads the stored state and saves what `change` makes of it, with the state's directory locked against the other
// writers (this process's refresh, other processes), so that no writer's `notified_at` is lost to another's.
void update_state_locked(const std::filesystem::path& path,
                         const std::function<std::optional<UpdateState>(std::optional<UpdateState>)>& change);

// The look-up is older than a day, or lies in the future.
bool update_state_is_stale(const UpdateState& state, std::uint64_t now);
// Seconds since the Unix epoch; 0 before it.
std::uint64_t unix_now();

}  // namespace zarn::cli::update

namespace zarn::core::schemas {

template <>
struct Schema<cli::update::UpdateState> {
  using T = cli::update::UpdateState;
  static constexpr TypeInfo info{.name = "UpdateState", .module = "update_state"};
  static constexpr auto fields = FieldList{
      schemas::field("checked_at", &T::checked_at),
      schemas::field("current_version", &T::current_version),
      schemas::field("latest_version", &T::latest_version),
      schemas::field("latest_url", &T::latest_url),
      schemas::field("notified_at", &T::notified_at, {.has_default = true}),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::cli::update::UpdateState)
