/*
 * Checks user names and looks them up in a list of users. Syntax is tested before the look-up, so
 * a malformed name gives InvalidInput rather than NotFound. Apart from check_new_user_name, which
 * reads the registry itself, the functions work on what the caller passes in.
 */
#include "commands/user/names.hpp"

#include <algorithm>

namespace zarn::cli::user {
namespace {

UserError name_error(UserErrorKind kind, std::string message) {
  return UserError{.message = std::move(message), .silent = false, .kind = kind};
}

// Plain ranges keep the rule independent of the locale, unlike isalnum.
bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::expected<void, UserError> validate_user_name(std::string_view name) {
  const std::size_t n = scalar_count(name);
  // The length test comes first because front() on an empty name is undefined.
  const bool ok = n >= 1 && n <= 32 && name.front() != '-' && std::all_of(name.begin(), name.end(), allowed);
  if (!ok) {
    return std::unexpected(name_error(UserErrorKind::InvalidInput,
                                 "user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start "
                                 "with '-'"));
  }
  return {};
}

std::string user_not_found_message(std::string_view name) {
  return "user '" + std::string(name) + "' not found; run `zarn user list` to see available users";
}

std::expected<sdk::UserInfo, UserError> find_user_by_name(const std::vector<sdk::UserInfo>& users,
                                                          std::string_view name) {
  if (auto ok = validate_user_name(name); !ok) return std::unexpected(ok.error());
  // Exact and case-sensitive: "Lab" does not find "lab". If two users share a name, the first in
  // the list wins.
  const auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.display_name == name; });
  if (it == users.end()) return std::unexpected(name_error(UserErrorKind::NotFound, user_not_found_message(name)));
  return *it;
}

// Does not check the name's syntax; check_new_user_name does that first.
std::expected<void, UserError> ensure_user_name_free(const std::vector<sdk::UserInfo>& users, std::string_view name) {
  if (std::any_of(users.begin(), users.end(), [&](const auto& u) { return u.display_name == name; })) {
    return std::unexpected(name_error(UserErrorKind::AlreadyExists, "user '" + std::string(name) + "' already exists"));
  }
  return {};
}

std::expected<void, UserError> check_new_user_name(std::string_view name) {
  if (auto ok = validate_user_name(name); !ok) return ok;
  // Reached only with a valid name, so a malformed one costs no registry read.
  auto users = sdk::list_users();
  if (!users) return std::unexpected(failed_from_sdk(users.error()));
  return ensure_user_name_free(*users, name);
}

}  // namespace zarn::cli::user
