/*
 * Starts child processes with posix_spawnp, waits for them, signals them and describes how they
 * ended. spawn collects file actions and attributes in one setup object, wires each output stream
 * to a pipe or /dev/null, and gives back the pid with the read ends. The caller then passes that
 * pid to try_wait or wait, whose raw wait status exit_status_text turns into words. System
 * failures come back as error codes, while interrupted waits are retried.
 */
#include "zarn/runtime/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zarn::rt::process {
namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// The pointers aim into texts, which must outlive the result and stay unchanged; the closing null
// is what exec expects at the end.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What posix_spawn needs, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pipe for one stream: its write end goes to the child as `target`, the read end stays here.
std::error_code wire(Stdio how, int target, SpawnSetup& setup, Fd& read_end, Fd& write_end) {
  if (how == Stdio::Null) {
    posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    return {};
  }
  int fds[2];
  // Close-on-exec keeps both original ends out of the started program; the copy that dup2 makes at
  // target does not inherit the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
  return {};
}

}  // namespace

std::expected<Child, std::error_code> spawn(const SpawnOptions& options) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Child child;
  // Needed here just for the spawn: while this process held a write end, reading child.out or
  // child.err would never reach end of file.
  Fd out_write, err_write;
  if (auto ec = wire(options.out, STDOUT_FILENO, setup, child.out, out_write)) return std::unexpected(ec);
  if (auto ec = wire(options.err, STDERR_FILENO, setup, child.err, err_write)) return std::unexpected(ec);
  if (options.own_group) {
    // Group 0 means a new group whose id is the child's pid, which is what kill_group needs.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<std::string> argv_texts{options.program};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = options.env;
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  // posix_spawnp searches the caller's PATH, not the child's; that is the PATH that names our tools.
  const int spawned = ::posix_spawnp(&child.pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                     envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) return std::unexpected(errno_code(spawned));
  return child;
}

// An empty optional means still running. Once a status is returned the child is reaped, so its pid
// may be reused and must not be waited for or signalled again.
std::expected<std::optional<int>, std::error_code> try_wait(pid_t pid) {
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<int, std::error_code> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  return status;
}

std::error_code kill_group(pid_t leader, int sig) {
  if (leader <= 0) return errno_code(EINVAL);  // -0 or -(-1) would reach far more than the group
  return ::kill(-leader, sig) == 0 ? std::error_code{} : errno_code(errno);
}

std::error_code kill(pid_t pid, int sig) {
  if (pid <= 0) return errno_code(EINVAL);
  return ::kill(pid, sig) == 0 ? std::error_code{} : errno_code(errno);
}

std::vector<std::string> current_environment(const std::vector<std::string_view>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto d : drop) dropped = dropped || name == d;
    if (!dropped) env.emplace_back(entry);
  }
  return env;
}

// On Linux status 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (abbrev != nullptr ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "wait status: " + std::to_string(status);
}

}  // namespace zarn::rt::process
