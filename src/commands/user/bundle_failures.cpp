/*
 * Builds the text shown after a failed import, one function for an import into an existing user
 * and one for an import that had created a new user. Both start from the original error and append
 * what state the profiles are in and what to do next. They only format strings: the backup, the
 * switch back and the deletion have been attempted by then, and their outcomes arrive as
 * arguments.
 */
#include "commands/user/bundle_failures.hpp"

#include <vector>

#include <fmt/format.h>

namespace zarn::cli::user {

std::string current_user_failure_text(std::string_view error, std::string_view target,
                                      const std::optional<std::filesystem::path>& backup) {
  std::string text(error);
  // The choice rests on this exact phrase in the error text. Rewording it where the error is
  // produced would make this report unchanged data after an incomplete rollback.
  if (error.find("the rollback is incomplete") != std::string_view::npos) {
    text += fmt::format("\nimport is not atomic: user '{}' may now hold a mix of newly installed and previous "
                        "artifacts; check it with `zarn user show {}`.",
                        target, target);
  } else {
    text += fmt::format("\nthe calibration data of user '{}' was not changed.", target);
  }
  if (backup) {
    text += fmt::format("\nthe previous artifacts were backed up to {} — restore them by copying that directory back "
                        "over the profile's artifact directory.",
                        backup->string());
  }
  return text;
}

std::string new_user_cleanup_text(std::string_view error, const sdk::UserInfo& previous, std::string_view created,
                                  std::optional<std::string> switch_error, std::optional<std::string> delete_error) {
  // An empty optional means that cleanup step reported no error; with both empty the original
  // error is returned untouched.
  if (!switch_error && !delete_error) return std::string(error);
  std::string text = fmt::format("{}\ncleanup of the new user '{}' did not finish:", error, created);
  if (switch_error) text += fmt::format("\n  - could not switch back to '{}': {}", previous.display_name, *switch_error);
  if (delete_error) text += fmt::format("\n  - could not delete '{}': {}", created, *delete_error);
  std::vector<std::string> states;
  std::vector<std::string> commands;
  // The switch failed but the deletion went through, so the current user depends on the SDK's
  // fallback to Default. That is the wanted outcome only if the previous user was Default.
  if (switch_error && !delete_error) {
    states.push_back(previous.is_default
                         ? "deleting the new profile makes the SDK fall back to Default, so the current user is most "
                           "likely Default again"
                         : fmt::format("the current user may now be Default rather than '{}' (the SDK falls back to "
                                       "Default when the current profile is deleted)",
                                       previous.display_name));
  }
  if (delete_error) {
    if (switch_error) states.push_back(fmt::format("'{}' may still be the current user", created));
    states.push_back(fmt::format("'{}' is still registered and may keep whatever the failed import already wrote", created));
  }
  // The switch is listed before the deletion. If both failed for previous "ann" and new "bob", the
  // advice is `zarn user switch ann` and `zarn user delete bob --yes`.
  if (switch_error) commands.push_back(fmt::format("`zarn user switch {}`", previous.display_name));
  if (delete_error) commands.push_back(fmt::format("`zarn user delete {} --yes`", created));
  // At least one error is set past the early return, and each combination adds a state and a
  // command, so neither list is empty here.
  text += fmt::format("\ncurrent state: {}.", fmt::join(states, "; "));
  text += fmt::format("\ncheck it with `zarn user list`, then finish the cleanup with: {}.", fmt::join(commands, " and "));
  return text;
}

}  // namespace zarn::cli::user
