#pragma once
// Runs a piece of the program in a child process whose standard streams are a pseudo-terminal of a given size,
// and returns everything the child drew: what a user of that terminal would have seen.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/style.hpp"
#include "test/pty.hpp"

namespace zarn::cli::test {

struct PtyRun {
  std::string screen;
  int status = -1;  // the child's wait status
};

// `env`: variables to set (an empty value unsets). The child decides its colours afresh, as a new process would.
inline PtyRun run_on_pty(unsigned short cols, unsigned short rows,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::function<void()>& body) {
  Pty pty(cols, rows, Pty::Drain::Later);
  PtyRun run;
  if (!pty.ok()) return run;
  const int slave = pty.io().out;
  const pid_t pid = ::fork();
  if (pid > 0) pty.start_drain();
  if (pid == 0) {
    ::setsid();
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    const char* term = std::getenv("TERM");
    const char* no_color = std::getenv("NO_COLOR");
    const bool colors = (term == nullptr || std::string(term) != "dumb") && (no_color == nullptr || *no_color == 0);
    console::set_colors_for_tests(console::Stream::Stderr, colors);
    console::set_colors_for_tests(console::Stream::Stdout, colors);
    body();
    std::_Exit(0);
  }
  // Generous: the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.screen = pty.settled();
  return run;
}

inline bool exited_cleanly(const PtyRun& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

}  // namespace zarn::cli::test
