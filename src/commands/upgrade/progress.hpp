#pragma once
// The bar on standard error while one device is flashed: "{sn}: {step} [{bar:30.cyan}] {pos}%", the console's
// percentage bar (hidden in the JSON modes, and whenever standard output or error is no terminal).
//
//   auto bar = upgrade_progress_bar(is_machine(env.output_mode), sn);
//   set_upgrade_percent(bar, report.percent);
//   bar.set_message(sn + ": writing");
//   bar.finish_and_clear();

#include <cstdint>
#include <string_view>

#include "console/progress_bar.hpp"

namespace zarn::cli::upgrade {

// Length 100, the message "{sn}: preparing".
console::ProgressBar upgrade_progress_bar(bool hidden, std::string_view sn);
// The executor's percentage, clamped to 0-100.
void set_upgrade_percent(console::ProgressBar& bar, std::int64_t percent);

}  // namespace zarn::cli::upgrade
