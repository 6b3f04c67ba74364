/*
 * Watches a child process from outside: a thread drains its standard error into a bounded tail
 * while the caller polls for the exit status or kills the group. The finished tail passes to the
 * owner through a one-shot channel, so the stop flag is the only member both threads touch
 * directly.
 */
#include "infra/process/child_run.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "format/format.hpp"
#include "format/trim.hpp"

namespace zarn::cli::process {

StderrTail::StderrTail(rt::Fd pipe) : StderrTail(std::move(pipe), rt::oneshot::channel<std::string>()) {}

StderrTail::StderrTail(rt::Fd pipe,
                       std::pair<rt::oneshot::Sender<std::string>, rt::oneshot::Receiver<std::string>> ch)
    : text_(std::move(ch.second)) {
  // The lambda captures `this` to read `stop_`, so the object must stay in place until the thread
  // is joined.
  reader_ = std::thread([this, fd = std::move(pipe), tx = std::move(ch.first)]() mutable {
    std::string kept;
    char chunk[kStderrChunk];
    // Polled with a short time-out so that an owner going away ends the thread even while a descendant
    // still holds the pipe open.
    while (!stop_.load()) {
      pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      // A failed poll is treated as a failed read, so the two tests below handle both.
      const ssize_t n = ready < 0 ? -1 : ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of file, or a read error: what was read so far is the text
      kept.append(chunk, static_cast<std::size_t>(n));
      // With 65,000 bytes kept and a full chunk of 8,192 added, the oldest 7,656 of 73,192 go. The
      // cut may split a character, which `lossy_utf8` then repairs.
      if (kept.size() > kStderrKept) kept.erase(0, kept.size() - kStderrKept);
    }
    if (!stop_.load()) (void)std::move(tx).send(format::lossy_utf8(kept));
  });
}

StderrTail::~StderrTail() {
  stop_ = true;
  // Waits about one poll interval at most when the pipe is silent; destroying a joinable thread
  // would terminate the program.
  reader_.join();
}

std::optional<std::string> StderrTail::collect(Clock::duration window) {
  auto text = text_.blocking_recv_for(window);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<std::optional<int>, std::error_code> wait_until(pid_t pid, Clock::time_point deadline,
                                                              const std::function<bool()>& stop) {
  while (true) {
    auto status = rt::process::try_wait(pid);
    if (!status || *status) return status;
    // Tested after the status, so even a deadline already past gets one look at the child.
    if (Clock::now() >= deadline || (stop && stop())) return std::optional<int>();
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::vector<std::string> clean_up_group(pid_t pid, bool reaped, Clock::duration window) {
  const auto deadline = Clock::now() + window;
  std::vector<std::string> problems;
  const std::error_code killed = rt::process::kill_group(pid, SIGKILL);
  if (killed == std::errc::no_such_process) return problems;
  if (killed) {
    problems.push_back(killed.message());
    // A reaped child's pid may already belong to another process, so it is neither signalled
    // directly nor waited for.
    if (reaped) return problems;
    if (const auto direct = rt::process::kill(pid, SIGKILL); direct && direct != std::errc::no_such_process) {
      problems.push_back("direct child cleanup failed: " + direct.message());
    }
  }
  if (reaped) return problems;
  const auto status = wait_until(pid, deadline);
  if (!status) {
    problems.push_back("waiting for child cleanup failed: " + status.error().message());
  } else if (!*status) {
    problems.push_back("child did not exit before the cleanup deadline");
  }
  return problems;
}

std::string last_lines(std::string_view text, std::size_t count) {
  text = format::trim_blanks(text);
  std::size_t start = text.size();
  for (std::size_t found = 0; found < count; ++found) {
    // Searches backwards from before the last line feed found: "a\nb\nc" with count 2 finds 3,
    // then 1, and returns "b\nc". The zero test keeps `start - 1` from wrapping.
    const auto nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(text);
    start = nl;
  }
  return std::string(text.substr(start + 1));
}

}  // namespace zarn::cli::process
