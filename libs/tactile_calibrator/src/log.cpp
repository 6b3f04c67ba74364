#include "log.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace zarn::tactile_calibrator::detail {

void log(LogLevel level, std::string_view target, std::string_view text) {
  // A logger named for the target over the process's current default sinks, so that records carry
  // their module and follow whatever set-up the program made.
  const auto base = spdlog::default_logger();
  if (!base) return;
  spdlog::logger logger(std::string(target), base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.log(level == LogLevel::Info ? spdlog::level::info : spdlog::level::warn, "{}", text);
}

}  // namespace zarn::tactile_calibrator::detail
