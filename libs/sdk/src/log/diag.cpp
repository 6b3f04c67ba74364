#include "log/diag.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zarn::sdk::log::diag {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
  }
  return spdlog::level::info;
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view text) {
  const auto lvl = to_spdlog(level);
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (logger == nullptr || !logger->should_log(lvl)) return;
  const spdlog::details::log_msg msg(spdlog::source_loc{}, target, lvl, text);
  try {
    for (auto& sink : logger->sinks()) {
      if (sink->should_log(lvl)) sink->log(msg);
    }
    if (lvl >= logger->flush_level()) logger->flush();
  } catch (...) {
    // A failing sink must not take the caller down with it.
  }
}

void touch_registry() { (void)spdlog::default_logger_raw(); }

}  // namespace zarn::sdk::log::diag
