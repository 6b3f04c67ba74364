#pragma once
// The grammar of `zarn`: one constant description of every command, argument, default, check and conflict.

#include <string>

#include "build_info.hpp"
#include "grammar/description.hpp"

namespace zarn::cli::grammar {

const Command& root_command();

// The texts of the root that are built at start from the build's own data.
std::string root_about(const BuildInfo& build);
std::string root_after_help(const BuildInfo& build);

// The two value checks that are the program's own (`calib tactile`).
std::optional<std::string> check_seconds(std::string_view text);
std::optional<std::string> check_sensitivity(std::string_view text);

}  // namespace zarn::cli::grammar
