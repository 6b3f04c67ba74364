/*
 * Animates a one-line status message from a background thread until it is finished or destroyed.
 * The constructor draws the first frame itself and then starts the ticker, which redraws every 100
 * ms from a heap-allocated State shared with the caller. Setters change that State under its
 * mutex, and the change appears with the next tick. A spinner that is hidden or cannot draw has no
 * State and no thread, and its methods do nothing.
 */
#include "console/spinner.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "console/live_line.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "console/text_width.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::console {
namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// Cuts kSpinnerFrames into its UTF-8 characters by taking each lead byte together with the
// continuation bytes (10xxxxxx) after it. The views point into that constant, so nothing is
// copied.
std::vector<std::string_view> frames() {
  std::vector<std::string_view> out;
  std::string_view all = kSpinnerFrames;
  while (!all.empty()) {
    std::size_t len = 1;
    while (len < all.size() && (static_cast<unsigned char>(all[len]) & 0xC0) == 0x80) ++len;
    out.push_back(all.substr(0, len));
    all.remove_prefix(len);
  }
  return out;
}

bool can_draw(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}


}  // namespace

// Lives on the heap so that its address, which the ticker holds, stays the same when the Spinner
// is moved; the mutex could not be moved either.
struct Spinner::State {
  int fd;
  std::mutex m;
  std::condition_variable_any wake;
  std::string message;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool elapsed = false;

  void draw(std::string_view frame) {
    std::string msg;
    {
      // Held just for copying, so that set_message does not wait for terminal output.
      std::lock_guard lock(m);
      msg = message;
      if (elapsed) {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        msg += " (" + std::to_string(s.count()) + "s)";
      }
    }
    // One line only: a wrapped line could not be redrawn in place.
    const std::size_t width = terminal_width_of(fd).value_or(80);
    // Two columns go to the frame symbol and the blank after it.
    if (width > 2) {
      const auto lines = wrap_text(msg, width - 2);
      msg = lines.empty() ? std::string() : lines.front();
    }
    draw_live_line(fd, paint(kCyan.for_stderr(), frame) + " " + msg);
  }
};

Spinner::Spinner(bool hidden, std::string message, int fd) {
  if (hidden || !can_draw(fd)) return;
  state_ = std::make_unique<State>();
  state_->fd = fd;
  state_->message = std::move(message);
  // The first frame is drawn here, not by the ticker: a step that ends before the ticker thread has run still
  // showed what it was doing.
  const auto all = frames();
  state_->draw(all.front());
  ticker_ = std::jthread([st = state_.get(), all](std::stop_token stop) {
    rt::set_current_thread_name("zarn-spinner");
    for (std::size_t i = 1;; i = (i + 1) % all.size()) {
      {
        std::unique_lock lock(st->m);
        // The predicate is constantly false, so this waits a full tick unless a stop is requested,
        // which wakes it at once. The check after it then prevents one more frame.
        st->wake.wait_for(lock, stop, kTick, [] { return false; });
      }
      if (stop.stop_requested()) break;
      st->draw(all[i]);
    }
  });
}

Spinner::~Spinner() { finish_and_clear(); }

void Spinner::set_message(std::string message) {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->message = std::move(message);
}

void Spinner::show_elapsed() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->elapsed = true;
}

void Spinner::finish_and_clear() {
  if (!state_) return;
  // The order matters: the thread must have ended before the line is cleared, or it could draw
  // again, and before the State it uses is freed.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  clear_live_line(state_->fd);
  state_.reset();
}

Spinner new_spinner(bool hidden, std::string_view message) { return Spinner(hidden, std::string(message)); }
Spinner new_spinner_string(bool hidden, std::string message) { return Spinner(hidden, std::move(message)); }
Spinner new_timed_spinner(bool hidden, std::string message) {
  Spinner s(hidden, std::move(message));
  // The first frame is already drawn by now, so the time appears from the next tick on. It counts
  // from construction, in whole seconds: 1.9 s shows as "(1s)".
  s.show_elapsed();
  return s;
}

}  // namespace zarn::cli::console
