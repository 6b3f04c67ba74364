/*
 * Diverts descriptor 2 into a pipe while the solver runs, so that one spinner line stands in for
 * its output. A reader thread cuts what arrives into lines, and an output thread animates the
 * spinner on the saved stderr until the summary line comes. start_solver_capture sets this up;
 * stop_solver_capture puts descriptor 2 back, which ends the pipe and with it both threads. A
 * mutex guards the capture's state, and a failed start is kept as a warning that the stop returns.
 */
#include "commands/calib/hand_model/solver_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "commands/calib/hand_model/progress_view.hpp"
#include "console/prompt.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "console/text_width.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

constexpr std::string_view kSummaryPrefix = "[optimize] done: ";
constexpr std::string_view kSpinnerMessage = "Optimizing hand model…";
constexpr auto kSpinnerTick = std::chrono::milliseconds(80);

// Reads errno when called, so it must come before any clean-up call that could change it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Marks the descriptor as closed, so a repeated call does nothing and cannot close a number that
// was reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Text still buffered would come out wherever descriptor 2 points later, so both the C++ and the C
// buffers are emptied before it is switched.
void flush_stderr() {
  std::cerr.flush();
  std::fflush(stderr);
}

std::string group_thousands(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: "1234567" gets one before the
    // 2 and one before the 5, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Draws lines over the one before, padding with blanks so that nothing of a longer line stays.
class SpinnerLine {
 public:
  explicit SpinnerLine(int fd) : fd_(fd) {}
  void draw(std::string_view text, std::string_view end = "") {
    // Measured in terminal columns, not bytes. If the last line took 30 columns and this one takes
    // 22, 8 blanks cover the rest.
    const std::size_t width = console::display_width(text);
    std::string line = "\r" + std::string(text);
    if (width < width_) line += std::string(width_ - width, ' ');
    console::write_fd(fd_, line + std::string(end));
    width_ = width;
  }

 private:
  int fd_;
  std::size_t width_ = 0;
};

}  // namespace

// "[optimize] done: 12345 evals in 3.2s, final cost = 0.01" becomes "Hand model optimized · 12,345
// evals in 3.2s · final cost 0.01". Only a missing prefix gives nullopt; if the rest has another
// form, the bare label is returned, so the spinner still ends with a result.
std::optional<std::string> solver_result_line(std::string_view line) {
  if (!line.starts_with(kSummaryPrefix)) return std::nullopt;
  const std::string label = console::style_green_bold("Hand model optimized", kStderr);
  const std::string_view rest = line.substr(kSummaryPrefix.size());
  const auto evals_end = rest.find(" evals in ");
  if (evals_end == std::string_view::npos) return label;
  const std::string_view evals = rest.substr(0, evals_end);
  const std::string_view after = rest.substr(evals_end + std::string_view(" evals in ").size());
  const auto duration_end = after.find(", final cost = ");
  if (duration_end == std::string_view::npos) return label;
  const std::string_view duration = after.substr(0, duration_end);
  const std::string_view cost = after.substr(duration_end + std::string_view(", final cost = ").size());
  const auto cyan = [](std::string_view t) { return console::style_cyan(t, kStderr); };
  return label + " · " + cyan(group_thousands(evals)) + " evals in " + cyan(duration) + " · final cost " + cyan(cost);
}

void solver_lines_thread(int pipe_read, rt::mpsc::Sender<std::string> lines) {
  rt::set_current_thread_name("hand-model-solver-lines");
  char buffer[8192];
  // Holds the unfinished line between reads, since a read may stop in the middle of one or bring
  // several.
  std::string pending;
  while (true) {
    const ssize_t n = ::read(pipe_read, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; the pipe is still good.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      (void)lines.blocking_send(std::move(line));
      pending.erase(0, nl + 1);
    }
  }
  // The last line may lack its newline when the pipe ends; it is passed on all the same.
  if (!pending.empty()) (void)lines.blocking_send(std::move(pending));
  ::close(pipe_read);
}

std::optional<std::string> solver_output_thread(int pipe_read, int saved_stderr) {
  rt::set_current_thread_name("hand-model-solver-output");
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  // A plain bool is enough: the reader writes it and this thread looks at it only after the join.
  bool reader_failed = false;
  std::thread reader([pipe_read, tx = std::move(tx), &reader_failed]() mutable {
    try {
      solver_lines_thread(pipe_read, std::move(tx));
    } catch (...) {
      reader_failed = true;
    }
  });
  SpinnerLine spinner(saved_stderr);
  std::uint32_t frame = 0;
  spinner.draw(console::spinner_frame_line(frame, kSpinnerMessage));
  while (true) {
    // The timed wait is also the animation's clock: 80 ms without a line advance the spinner by a
    // frame. Lines other than the summary are dropped without drawing.
    auto line = rx.blocking_recv_for(kSpinnerTick);
    if (!line && line.error() == rt::mpsc::RecvTimeoutError::Timeout) {
      spinner.draw(console::spinner_frame_line(++frame, kSpinnerMessage));
      continue;
    }
    if (!line) {  // the pipe's end: no summary came
      spinner.draw("", "\n");
      break;
    }
    if (auto result = solver_result_line(*line)) {
      spinner.draw(*result, "\n");
      break;
    }
  }
  // Lines after the summary are read and dropped until the pipe ends, so that a writer never blocks on it.
  rx.close();
  reader.join();
  ::close(saved_stderr);
  if (reader_failed) return "hand model solver line reader panicked";
  return std::nullopt;
}

// The warning is lost here; a caller who wants it must stop the capture before this runs.
SolverCapture::~SolverCapture() { (void)stop_solver_capture(*this); }

bool SolverCapture::capturing() {
  std::lock_guard lock(m_);
  return capturing_.has_value();
}

void start_solver_capture(SolverCapture& capture) {
  std::lock_guard lock(capture.m_);
  if (capture.capturing_) return;
  flush_stderr();
  // A failed set-up is not fatal: descriptor 2 keeps or regains its old target, and the solver's
  // output appears unfiltered.
  const auto fail = [&](std::string error) {
    capture.deferred_warning_ = "cannot capture hand model solver output: " + std::move(error);
  };
  // The 3 asks for a descriptor of at least 3, so the copy cannot land on a standard stream that
  // happens to be closed.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return fail(errno_text("dup"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fail(errno_text("pipe"));
    return close_fd(saved);
  }
  int read_end = pipe_fds[0], write_end = pipe_fds[1];
  if (::dup2(write_end, STDERR_FILENO) < 0) {
    fail(errno_text("dup2"));
    close_fd(read_end);
    close_fd(write_end);
    return close_fd(saved);
  }
  // Descriptor 2 is now the write end. This second one must go, or restoring descriptor 2 would
  // not end the pipe and the join in the stop would hang.
  close_fd(write_end);
  // Shared with the thread, so the slot stays in place when the Capturing is moved; it is read
  // only after the join.
  auto error = std::make_shared<std::optional<std::string>>();
  try {
    std::thread output([read_end, saved, error] {
      try {
        *error = solver_output_thread(read_end, saved);
      } catch (...) {
        *error = "hand model solver output thread panicked";
      }
    });
    capture.capturing_ = SolverCapture::Capturing{
        .saved_stderr = saved, .output_thread = std::move(output), .output_error = std::move(error)};
  } catch (const std::exception& e) {
    // No thread: give descriptor 2 back at once.
    ::dup2(saved, STDERR_FILENO);
    close_fd(read_end);
    close_fd(saved);
    fail(e.what());
  }
}

std::optional<std::string> stop_solver_capture(SolverCapture& capture) {
  std::lock_guard lock(capture.m_);
  // Taken out, so a warning is handed over once; a later stop returns nothing new.
  std::optional<std::string> warning = std::exchange(capture.deferred_warning_, std::nullopt);
  if (!capture.capturing_) return warning;
  SolverCapture::Capturing c = std::move(*capture.capturing_);
  capture.capturing_.reset();
  // Must come before the switch, so that solver text still buffered, perhaps the summary itself,
  // goes into the pipe.
  flush_stderr();
  // The pipe's last write end goes with the old descriptor 2, so the output thread sees the end of the pipe,
  // closes its line, and closes the saved descriptor, which it alone owns from here.
  std::optional<std::string> error;
  if (::dup2(c.saved_stderr, STDERR_FILENO) < 0) {
    error = errno_text("dup2");
    ::close(STDERR_FILENO);  // at least end the pipe, or the output thread would wait for it forever
  }
  c.output_thread.join();
  // A failure to restore stderr takes precedence over one reported by the output thread.
  if (!error && *c.output_error) error = *c.output_error;
  if (error) warning = "cannot stream hand model solver output: " + *error;
  return warning;
}

}  // namespace zarn::cli::calib::hand_model
