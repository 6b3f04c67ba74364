#include "grammar/parse.hpp"

#include "grammar/matches.hpp"

namespace zarn::cli {

std::expected<Cli, ParseError> parse(std::span<const std::string> args, const BuildInfo& build) {
  auto matches = grammar::match(args, build);
  if (!matches) return std::unexpected(std::move(matches).error());
  return grammar::convert(*matches, build);
}

}  // namespace zarn::cli
