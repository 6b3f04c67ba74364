#pragma once
// A progress bar on standard error, in one of three shapes:
//   Percent   "{msg} [{bar:30.cyan}] {pos}%" (the position itself: give it a total of 100)
//   Bytes     "{msg} [{bar:30.cyan}] {bytes}/{total_bytes}"
//   BytesEta  "{msg} [{bar:30.cyan}] {bytes}/{total_bytes} ({eta})"
// It draws only when it is not hidden (the caller hides it in the JSON modes), standard output and standard
// error are both terminals and TERM is not "dumb", redrawing at most every 100 ms; otherwise it writes nothing.
// Its line is cleared when it finishes, and when it goes away on any other path.
//
//   console::ProgressBar bar(is_machine(mode), console::BarShape::Bytes, "downloading firmware", size);
//   copy(..., [&](std::uint64_t n) { bar.advance(n); });

#include <chrono>
#include <cstdint>
#include <string>

namespace zarn::cli::console {

enum class BarShape { Percent, Bytes, BytesEta };

class ProgressBar {
 public:
  ProgressBar(bool hidden, BarShape shape, std::string message, std::uint64_t total);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  bool drawing() const { return drawing_; }
  void advance(std::uint64_t amount);
  void set_position(std::uint64_t position);
  void set_message(std::string message);
  void finish_and_clear();

 private:
  void maybe_draw();
  void draw();

  bool drawing_ = false;
  BarShape shape_;
  std::string message_;
  std::uint64_t total_ = 0;
  std::uint64_t position_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point drawn_ = {};
};

// "1.50 MiB" style sizes, as the bar shows them.
std::string binary_bytes(std::uint64_t bytes);

}  // namespace zarn::cli::console
