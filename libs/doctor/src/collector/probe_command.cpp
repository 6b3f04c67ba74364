// Local programs run with a deadline: spawned with an argument vector (never a shell), both output pipes
// drained with poll until they close and the program is reaped, or killed once the deadline passes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "diagnosis/text.hpp"
#include "support/path_rules.hpp"
#include "zarn/doctor/collector/software.hpp"

extern char** environ;

namespace zarn::doctor {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The process's environment with LC_ALL=C in place of any LC_ALL it has.
std::vector<std::string> probe_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("LC_ALL=")) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

int remaining_ms(ProbeClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return std::to_string(status);
}

}  // namespace

std::expected<ProbeOutput, ProbeCommandError> run_probe_command(std::string_view program,
                                                                const std::vector<std::string>& args,
                                                                std::string_view label, ProbeClock::time_point deadline) {
  const auto fail = [&](std::string what) {
    return std::unexpected(ProbeCommandError{fmt::format("{}: {}", label, what), false});
  };
  if (ProbeClock::now() >= deadline) return fail("timed out before start");

  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return fail(errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<std::string> argv_texts{std::string(program)};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = probe_environment();
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env_texts);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv_texts[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == ENOENT) return std::unexpected(ProbeCommandError{errno_text(spawned), true});
  if (spawned != 0) return fail(errno_text(spawned));
  out.close_end(1);
  err.close_end(1);

  std::string captured[2];
  bool too_large = false;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::optional<int> status;
  std::optional<std::string> broken;  // why waiting or reading failed
  // Drain both pipes until they close, then reap; the deadline bounds both.
  while (!too_large && !broken) {
    const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (!open) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = st;
        break;
      }
      if (r < 0 && errno != EINTR) {
        broken = errno_text(errno);
        break;
      }
      if (ProbeClock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) break;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno_text(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        broken = errno_text(errno);
        break;
      }
      if (got == 0) {
        fds[i].fd = -1;  // closed; the Pipe closes the descriptor
        continue;
      }
      captured[i].append(buffer, static_cast<std::size_t>(got));
      if (captured[i].size() > kProbeOutputCap) too_large = true;
    }
  }

  if (!status) {
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return fail("kill failed: " + errno_text(errno));
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
      if (errno != EINTR) return fail("wait failed: " + errno_text(errno));
    }
    if (broken) return fail(*broken);
    if (too_large) return fail(fmt::format("output exceeds {} bytes", kProbeOutputCap));
    return fail("timed out");
  }
  ProbeOutput result{detail::valid_utf8(captured[0]), detail::valid_utf8(captured[1])};
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail(fmt::format("exit status {}, {}", exit_status_text(*status), trim(result.stderr_text)));
  }
  return result;
}

}  // namespace zarn::doctor
