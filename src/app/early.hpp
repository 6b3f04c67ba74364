#pragma once
// The answers given from the arguments alone, before anything is started: a parse error, help, the version or
// a completion script. None of them needs a thread, a device library or the network, so the front program
// (app/front.hpp) gives them without loading the rest of zarn.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "grammar/cli.hpp"

namespace zarn::cli {

// An exit code, or the error of an unprintable version report.
using EarlyResult = std::expected<std::uint8_t, Error>;
// The answer given, or else the command to run.
using EarlyAnswer = std::variant<EarlyResult, Cli>;

EarlyAnswer answer_early(std::span<const std::string> args);

// The process exit code of an answer given: its code, or 1 after "error:" and the reinstall hint.
int exit_code_of(const EarlyResult& answered);

// What every start does first: a closed pipe is a write error to ignore, not a signal that kills the process;
// NO_COLOR switches the colours.
void start_process();

}  // namespace zarn::cli
