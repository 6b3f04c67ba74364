#pragma once
// The process frame: colours, then one pass of parse, global rules, early answers and the command.

#include <span>
#include <string>

namespace zarn::cli {

// The whole program; returns the process exit code.
int run_main(int argc, char** argv);

// One invocation after start-up: `args` are the process arguments, the program path first.
int dispatch(std::span<const std::string> args);

}  // namespace zarn::cli
