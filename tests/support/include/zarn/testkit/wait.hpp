#pragma once
// Waiting in tests for what a program shows: poll a condition until it holds or a generous deadline passes,
// never sleep a fixed time and hope.
//
//   EXPECT_TRUE(testkit::wait_until([&] { return done(); }, 10s));
//   EXPECT_TRUE(testkit::wait_for_text([&] { return pty.screen(); }, "Select a device", 2, 5s));

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace zarn::testkit {

// True once `done()` holds, false if it still does not when `timeout` has passed.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds timeout, std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(poll);
  }
}

// How many times `text` stands in `s`, overlapping ones included.
inline std::size_t occurrences(std::string_view s, std::string_view text) {
  std::size_t seen = 0;
  for (auto at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) ++seen;
  return seen;
}

// True once what `read()` returns shows `text` `count` times.
template <class Read>
bool wait_for_text(Read&& read, std::string_view text, std::size_t count, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  return wait_until([&] { return occurrences(read(), text) >= count; }, timeout, poll);
}

}  // namespace zarn::testkit
