#pragma once
// The process frame: colours, one multi-threaded runtime, the asynchronous main (parse, global rules, early
// answers, the common steps around one command), the runtime's shutdown and the exit code.

namespace zarn::cli {

// The whole program; returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace zarn::cli
