#pragma once
// The process frame of the full program: the early answers (app/early.hpp) when it is started on its own, then
// one multi-threaded runtime for the common steps around one command, its shutdown and the exit code.

namespace zarn::cli {

// The whole program; returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace zarn::cli
