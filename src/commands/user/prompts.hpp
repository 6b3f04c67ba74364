#pragma once
// The user command's prompts. Each returns the chosen value, or nothing when the operator picked the cancel item
// or said No; an interruption (Escape, Ctrl+C) is the silent cancellation error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/user/errors.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::user {

// The display name, with " (current)" in dim for the current user.
std::string user_choice_label(const sdk::UserInfo& user, std::string_view current_id);

// "Select a user": every user, then "Cancel operation". The record itself is returned, so a user whose name
// breaks the name rule can still be chosen.
std::expected<std::optional<sdk::UserInfo>, UserError> select_user(const std::vector<sdk::UserInfo>& users,
                                                                   std::string_view current_id);
// "Select a user to delete": every user but the Default user.
std::expected<std::optional<sdk::UserInfo>, UserError> select_user_to_delete(const std::vector<sdk::UserInfo>& users,
                                                                             std::string_view current_id);

// The "Delete User" note: the user's show text and the warning.
void show_delete_warning(std::string_view show_text);
// "Delete user '{}' and all its calibration data?", default No.
std::expected<bool, UserError> confirm_delete_user(std::string_view name);
// A Yes/No question; false when answered No.
std::expected<bool, UserError> confirm_yes_no(std::string_view question, bool default_yes);
// "New user name", with the name rule checked as it is typed.
std::expected<std::string, UserError> prompt_new_user_name();

// "Output file '{}' already exists. Overwrite?", default No.
std::expected<bool, UserError> confirm_overwrite_output(std::string_view path);
// The "Bundle Preview" note on standard error.
void show_bundle_preview_note(std::string_view preview_text);
enum class ConflictAction : std::uint8_t { Overwrite, CreateNew, Cancel };
// What to do when the bundle would replace artefacts of the current profile.
std::expected<ConflictAction, UserError> choose_conflict_action();
// "Import calibration data into user '{}'?", default Yes.
std::expected<bool, UserError> confirm_import(std::string_view name);

}  // namespace zarn::cli::user
