#pragma once
// Child processes on POSIX: started with posix_spawn from an argument vector (never through a shell), with the
// environment given explicitly, optionally as the leader of a process group of their own, and with each standard
// stream on /dev/null or on a pipe the parent reads. Waiting is polling (`try_wait`), so that callers keep their
// own deadlines.
//
//   auto child = rt::process::spawn({.program = "sh", .args = {path}, .env = env, .own_group = true,
//                                    .err = rt::process::Stdio::Pipe});
//   while (!(status = rt::process::try_wait(child->pid)).value()) ...;
//   rt::process::kill_group(child->pid, SIGKILL);

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zarn/runtime/fd.hpp"

namespace zarn::rt::process {

enum class Stdio : std::uint8_t { Null, Pipe };

struct SpawnOptions {
  std::string program = {};            // looked up on PATH when it holds no slash
  std::vector<std::string> args = {};  // after the program's own name
  std::vector<std::string> env = {};   // "NAME=value", the child's whole environment
  bool own_group = false;              // the child leads a new process group
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

struct Child {
  pid_t pid = -1;
  Fd out;  // the read end of its standard output when piped
  Fd err;  // the read end of its standard error when piped
};

// Standard input is always /dev/null. The error is the start failure (ENOENT for a program that is not there).
std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

// The wait status once the child has ended (and is reaped), none while it runs.
std::expected<std::optional<int>, std::error_code> try_wait(pid_t pid);
// Blocks until the child has ended.
std::expected<int, std::error_code> wait(pid_t pid);

// `sig` to the process group led by `leader`; ESRCH when the group is gone.
std::error_code kill_group(pid_t leader, int sig);
std::error_code kill(pid_t pid, int sig);

// The caller's environment, without the variables named in `drop`.
std::vector<std::string> current_environment(const std::vector<std::string_view>& drop = {});

// A wait status in the usual words: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(int status);
inline bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace zarn::rt::process
