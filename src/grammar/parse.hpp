#pragma once
// Parsing the process arguments with the grammar into the typed `Cli`.

#include <expected>
#include <span>
#include <string>

#include "build_info.hpp"
#include "grammar/cli.hpp"
#include "grammar/parse_error.hpp"

namespace zarn::cli {

// `args` are the process arguments; the first is the program path. Every value check, default, required
// argument, conflict and help request of the grammar is applied here; the error carries its kind.
std::expected<Cli, ParseError> parse(std::span<const std::string> args, const BuildInfo& build);

}  // namespace zarn::cli
