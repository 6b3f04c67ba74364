#pragma once
// The answers given from the arguments alone, before anything is started: a parse error, help, the version or
// a completion script. None of them needs a thread, a device library or the network, so the front program
// (app/front.hpp) gives them without loading the rest of zarn.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "grammar/cli.hpp"

namespace zarn::cli {

// The exit code of an answer given (an unprintable version report is reported as any command's error).
using EarlyResult = std::uint8_t;
// The answer given, or else the command to run.
using EarlyAnswer = std::variant<EarlyResult, Cli>;

EarlyAnswer answer_early(std::span<const std::string> args);

// What every start does first: a closed pipe is a write error to ignore, not a signal that kills the process;
// NO_COLOR switches the colours.
void start_process();

}  // namespace zarn::cli
