#pragma once
// A progress bar of a download on standard error: "{msg} [{bar:30.cyan}] {bytes}/{total_bytes} ({eta})",
// redrawn at most every 100 ms. It draws only when it is not hidden, standard error is a terminal and TERM is not
// "dumb"; otherwise it is inert.
//
//   console::ByteBar bar(is_machine(mode), "downloading zarn 2026.11.1", asset.size);
//   copy(..., [&](std::uint64_t n) { bar.advance(n); });
//   bar.finish_and_clear();   // or let it go on failure: the last line stays as it was

#include <chrono>
#include <cstdint>
#include <string>

namespace zarn::cli::console {

class ByteBar {
 public:
  ByteBar(bool hidden, std::string message, std::uint64_t total);
  ByteBar(const ByteBar&) = delete;
  ~ByteBar();

  void advance(std::uint64_t bytes);
  void finish_and_clear();

 private:
  void draw();

  bool drawing_ = false;
  std::string message_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_ = {};
};

// "1.50 MiB" style sizes, as the bar shows them.
std::string binary_bytes(std::uint64_t bytes);

}  // namespace zarn::cli::console
