#pragma once
// A pseudo-terminal for the prompt tests: the prompt reads and draws on the slave side, the test types on the
// master side and collects everything drawn.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "console/prompt.hpp"
#include "zarn/testkit/wait.hpp"

namespace zarn::cli::test {

class Pty {
 public:
  enum class Drain { Now, Later };
  // `Drain::Later`: nothing is collected until `start_drain()`, so that a test can fork before this process has a
  // second thread (a child forked while another thread is inside the allocator may block on its lock forever, as
  // the address sanitizer's does).
  explicit Pty(unsigned short cols = 100, unsigned short rows = 40, Drain drain = Drain::Now) {
    winsize ws{.ws_row = rows, .ws_col = cols, .ws_xpixel = 0, .ws_ypixel = 0};
    ok_ = openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
    if (drain == Drain::Now) start_drain();
  }
  void start_drain() {
    if (ok_ && !drain_.joinable()) drain_ = std::thread([this] { collect(); });
  }
  ~Pty() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (ok_) {
      close(slave_);
      close(master_);
    }
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return ok_; }
  console::PromptIo io() const { return {.in = slave_, .out = slave_}; }
  void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }
  // Waits (at most 5 s) until the screen shows `text` `count` times; false if it never does.
  bool wait_for(std::string_view text, std::size_t count = 1) {
    return testkit::wait_for_text([this] { return screen(); }, text, count, std::chrono::seconds(5));
  }
  // Everything drawn once the output has been quiet for 100 ms.
  std::string settled() {
    std::string last = screen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = screen();
      if (now == last) return now;
      last = std::move(now);
    }
    return last;
  }
  // Everything drawn so far.
  std::string screen() {
    std::lock_guard lock(m_);
    return out_;
  }

 private:
  void collect() {
    while (!stop_) {
      pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(m_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::mutex m_;
  std::string out_;
};

}  // namespace zarn::cli::test
