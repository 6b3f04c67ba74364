#pragma once
// Watching a child started with rt::process: a reader thread that keeps the tail of its standard error, a wait
// that polls until a deadline, and the clean-up that kills its whole process group and reaps it.
//
//   StderrTail tail(std::move(child.err));
//   auto status = wait_until(child.pid, deadline);          // none: still running at the deadline
//   auto text = tail.collect(3s);                            // none: the pipe is still held open
//   auto problems = clean_up_group(child.pid, 3s);

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/process.hpp"

namespace zarn::cli::process {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::size_t kStderrChunk = 8192;
inline constexpr std::size_t kStderrKept = 65536;

// Reads the pipe in chunks until end of file or a read error, keeping the last `kStderrKept` bytes, and hands
// the text (invalid UTF-8 replaced) over once. The thread ends when the pipe closes or when the owner goes away.
class StderrTail {
 public:
  explicit StderrTail(rt::Fd pipe);
  ~StderrTail();
  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;

  // The captured text once the pipe has closed; none when it did not close within `window`. Once taken, later
  // calls give none.
  std::optional<std::string> collect(Clock::duration window);

 private:
  StderrTail(rt::Fd pipe, std::pair<rt::oneshot::Sender<std::string>, rt::oneshot::Receiver<std::string>> ch);

  std::atomic<bool> stop_{false};
  rt::oneshot::Receiver<std::string> text_;
  std::thread reader_;
};

// Polls until the child has ended (its wait status) or `deadline` has passed or `stop` says so (none).
std::expected<std::optional<int>, std::error_code> wait_until(pid_t pid, Clock::time_point deadline,
                                                              const std::function<bool()>& stop = {});

// SIGKILL to the child's group, then (unless the child was already reaped) a wait for it within `window`. The
// problems met, each as text; a group that is already gone is no problem and needs no wait.
std::vector<std::string> clean_up_group(pid_t pid, bool reaped, Clock::duration window);

// The last `count` lines of the trimmed text, joined by line feeds.
std::string last_lines(std::string_view text, std::size_t count);

}  // namespace zarn::cli::process
