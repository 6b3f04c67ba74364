#pragma once
// The bar on standard error while one device is flashed: "{sn}: {step} [{bar:30.cyan}] {pos}%".
//
//   auto bar = upgrade_progress_bar(upgrade_bar_hidden(env.output_mode), sn);
//   bar.set_position(report.percent);
//   bar.set_message(sn + ": writing");
//   bar.finish_and_clear();
//
// A hidden bar writes nothing at all.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/output_mode.hpp"

namespace zarn::cli::upgrade {

class UpgradeProgressBar {
 public:
  UpgradeProgressBar(bool hidden, std::string message);
  UpgradeProgressBar(UpgradeProgressBar&& other) noexcept;
  UpgradeProgressBar& operator=(UpgradeProgressBar&&) = delete;
  // Clears the line, as on every other path.
  ~UpgradeProgressBar();

  bool drawing() const { return drawing_; }
  std::uint64_t position() const { return position_; }
  const std::string& message() const { return message_; }

  // Clamped to 0-100.
  void set_position(std::int64_t percent);
  void set_message(std::string message);
  void finish_and_clear();

 private:
  void draw(bool force);

  bool drawing_ = false;
  std::string message_;
  std::uint64_t position_ = 0;
  std::chrono::steady_clock::time_point drawn_ = {};
};

// Hidden unless the mode is human and standard output and standard error are both terminals.
bool upgrade_bar_hidden(OutputMode mode);
// Length 100, the message "{sn}: preparing".
UpgradeProgressBar upgrade_progress_bar(bool hidden, std::string_view sn);

}  // namespace zarn::cli::upgrade
