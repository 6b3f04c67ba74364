// Local programs run with a deadline: spawned with an argument vector (never a shell), both output pipes
// drained with poll until they close and the program is reaped, or killed once the deadline passes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "diagnosis/text.hpp"
#include "support/path_rules.hpp"
#include "zarn/doctor/collector/software.hpp"
#include "zarn/runtime/process.hpp"

namespace zarn::doctor {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The process's environment with LC_ALL=C in place of any LC_ALL it has.
std::vector<std::string> probe_environment() {
  // LC_ALL is taken out before the fixed value is added, so the child sees one entry. The C locale
  // keeps messages untranslated, and probe_verude depends on that: it searches the error for the
  // English words "no packages found".
  auto env = rt::process::current_environment({"LC_ALL"});
  env.emplace_back("LC_ALL=C");
  return env;
}

// Rounds up, so 0.4 ms left gives 1 and not 0, which the poll loop reads as expired. The cap keeps
// the value within int: with 90 s left it gives 60000, poll returns empty-handed, and the loop
// asks again.
int remaining_ms(ProbeClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Takes the raw wait status, not an exit code: an exit with code 3 gives "3", a death by SIGKILL
// gives "signal 9".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return std::to_string(status);
}

}  // namespace

// Succeeds only when the program exits with status 0. Errors carry the label in front of the
// message, except the one for a program that does not exist, which also sets the flag that
// from_runner_error turns into "not installed".
std::expected<ProbeOutput, ProbeCommandError> run_probe_command(std::string_view program,
                                                                const std::vector<std::string>& args,
                                                                std::string_view label, ProbeClock::time_point deadline) {
  const auto fail = [&](std::string what) {
    return std::unexpected(ProbeCommandError{fmt::format("{}: {}", label, what), false});
  };
  // A caller may run several commands against one deadline, as probe_cli does, so the time can be
  // used up before this one starts.
  if (ProbeClock::now() >= deadline) return fail("timed out before start");

  auto child = rt::process::spawn({.program = std::string(program),
                                   .args = args,
                                   .env = probe_environment(),
                                   .out = rt::process::Stdio::Pipe,
                                   .err = rt::process::Stdio::Pipe});
  if (!child && child.error() == std::errc::no_such_file_or_directory) {
    return std::unexpected(ProbeCommandError{child.error().message(), true});
  }
  if (!child) return fail(child.error().message());
  const pid_t pid = child->pid;

  std::string captured[2];
  bool too_large = false;
  // Index 0 is stdout and index 1 is stderr, here and in `captured`. poll skips entries with a
  // negative descriptor, so a closed pipe can stay in the array without shifting the indexes.
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  // Set once the child has been reaped. If it is still empty after the loop, the block below has
  // to kill and reap the child.
  std::optional<int> status;
  std::optional<std::string> broken;  // why waiting or reading failed
  // Drain both pipes until they close, then reap; the deadline bounds both.
  while (!too_large && !broken) {
    const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (!open) {
      const auto waited = rt::process::try_wait(pid);
      if (!waited) {
        broken = waited.error().message();
        break;
      }
      if (*waited) {
        status = **waited;
        break;
      }
      // A program may close both pipes and keep running. There is nothing left to poll then, so
      // the loop checks the child every 2 ms until it exits or the deadline passes.
      if (ProbeClock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) break;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      // The timeout is worked out again on the next round, so repeated signals cannot stretch the
      // deadline.
      if (errno == EINTR) continue;
      broken = errno_text(errno);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up is reported as POLLHUP, and the read
      // then returns the remaining bytes or 0 for the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        broken = errno_text(errno);
        break;
      }
      if (got == 0) {
        fds[i].fd = -1;  // closed; the child record closes the descriptor
        continue;
      }
      captured[i].append(buffer, static_cast<std::size_t>(got));
      // Checked after each append and for each pipe on its own, so a buffer can pass the cap by at
      // most one read of 8192 bytes before the loop stops.
      if (captured[i].size() > kProbeOutputCap) too_large = true;
    }
  }

  if (!status) {
    // The kill must come before the blocking wait, or a hung program would hold the caller past
    // the deadline. A process that is already gone is no error here.
    if (const auto ec = rt::process::kill(pid, SIGKILL); ec && ec != std::errc::no_such_process) {
      return fail("kill failed: " + ec.message());
    }
    if (const auto reaped = rt::process::wait(pid); !reaped) return fail("wait failed: " + reaped.error().message());
    // A read or wait error is reported first, then excess output. With neither set, the loop can
    // only have ended at the deadline.
    if (broken) return fail(*broken);
    if (too_large) return fail(fmt::format("output exceeds {} bytes", kProbeOutputCap));
    return fail("timed out");
  }
  ProbeOutput result{detail::valid_utf8(captured[0]), detail::valid_utf8(captured[1])};
  // The trimmed stderr goes into the message because callers see no output on failure;
  // probe_verude looks in it to tell a missing package from other errors.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail(fmt::format("exit status {}, {}", exit_status_text(*status), trim(result.stderr_text)));
  }
  return result;
}

}  // namespace zarn::doctor
