#pragma once
// The front program, `zarn`: it gives the early answers (app/early.hpp) with none of the device, network and
// viewer libraries loaded, and hands every other command line to the full program beside it, which runs in the
// same process (same pid, arguments and environment).

namespace zarn::cli {

// The file name of the full program, in the directory of the front program.
inline constexpr const char* kFullProgramName = "zarn-command";

// The front program; returns the process exit code when it does not become the full program.
int front_main(int argc, char** argv);

}  // namespace zarn::cli
