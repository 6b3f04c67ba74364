#pragma once
// User names as the command takes them: the name rule, and look-ups by display name in registry order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/user/errors.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::user {

// 1 to 32 characters (Unicode scalars), each an ASCII letter, digit, '_' or '-', the first not '-'.
std::expected<void, UserError> validate_user_name(std::string_view name);
// "user '{}' not found; run `zarn user list` to see available users".
std::string user_not_found_message(std::string_view name);
// Validates first; NotFound when no user has exactly this display name.
std::expected<sdk::UserInfo, UserError> find_user_by_name(const std::vector<sdk::UserInfo>& users, std::string_view name);
// AlreadyExists "user '{}' already exists".
std::expected<void, UserError> ensure_user_name_free(const std::vector<sdk::UserInfo>& users, std::string_view name);
// Validate, list the users, ensure the name is free.
std::expected<void, UserError> check_new_user_name(std::string_view name);

}  // namespace zarn::cli::user
