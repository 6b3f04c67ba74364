#pragma once
// The two halves of parsing: matching the words against the grammar (CLI11 does the word matching; every rule
// of the grammar is applied here from the description) and converting the matches into the typed records.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "grammar/cli.hpp"
#include "grammar/lineage.hpp"
#include "grammar/parse_error.hpp"

namespace zarn::cli::grammar {

// What one command of the chosen chain received: by argument id, the checked values (flags: "true");
// defaults are filled in. A global argument is recorded at the command that declares it.
struct LevelMatches {
  Lineage lineage;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
};

// Root first, the chosen sub-command last.
using Matches = std::vector<LevelMatches>;

std::expected<Matches, ParseError> match(std::span<const std::string> args, const BuildInfo& build);
std::expected<Cli, ParseError> convert(const Matches& matches, const BuildInfo& build);

}  // namespace zarn::cli::grammar
