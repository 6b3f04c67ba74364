#include "console/log_sink.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

#include "console/live_line.hpp"
#include "console/style.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::cli::console {
namespace {

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[37m";
    case spdlog::level::debug: return "\x1b[36m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m\x1b[1m";
    case spdlog::level::err:
    case spdlog::level::critical: return "\x1b[31m\x1b[1m";
    default: return "";
  }
}

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(std::string(rt::log::kLinePattern),
                                                               spdlog::pattern_time_type::utc));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    // The colour is asked for every record: the environment decides, as it does for the console's own lines.
    if (msg.color_range_end > msg.color_range_start && colors_enabled(Stream::Stderr)) {
      line.insert(msg.color_range_end, "\x1b[0m");
      line.insert(msg.color_range_start, level_colour(msg.level));
    }
    write_above_live_line(line);
  }
  void flush_() override {}
};

}  // namespace

void use_console_log_sink() { rt::log::set_sink(std::make_shared<ConsoleSink>()); }

}  // namespace zarn::cli::console
