#pragma once
// The process frame: colours; parse, global rules and the early answers (help, version, completions), all
// before any thread is started; then one multi-threaded runtime for the common steps around one command, its
// shutdown and the exit code.

namespace zarn::cli {

// The whole program; returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace zarn::cli
