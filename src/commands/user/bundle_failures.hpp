#pragma once
// What a failed import says about the profile it was meant for: whether the data changed, where the backup is,
// and what is left to clean up after a failed import into a user made for it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/sdk/user/registry.hpp"

namespace zarn::cli::user {

// The error text of a failed import into the current user. Only when the SDK says its roll-back did not finish
// can the profile hold a mix of old and new data.
std::string current_user_failure_text(std::string_view error, std::string_view target,
                                      const std::optional<std::filesystem::path>& backup);

// The error text after the clean-up of a new target user: the error alone when both steps worked; otherwise what
// failed, the likely state and the commands that finish the clean-up. A step's error is empty when it worked.
std::string new_user_cleanup_text(std::string_view error, const sdk::UserInfo& previous, std::string_view created,
                                  std::optional<std::string> switch_error, std::optional<std::string> delete_error);

}  // namespace zarn::cli::user
