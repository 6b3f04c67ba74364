#pragma once
// Diagnostic records. Every record names its module as target ("zarn_client::stream"); levels are
// set per target (a rule for "zarn_client" covers "zarn_client::stream::manager").
//
//   namespace log = zarn::rt::log;
//   log::debug("zarn_client::stream::manager", "Subscribed to {} (stream_id={})", path, id);
//   log::warn("zarn_client::stream", "Stream receiver lagged by {} messages", n);
//   log::set_default_level(log::Level::Info);
//   log::set_level("zarn_client::stream", log::Level::Debug);
//   if (log::enabled("zarn_sdk::hub", log::Level::Debug)) { ...costly... }
//
// The message is formatted only when its level is enabled for its target. Records go to stderr
// through spdlog ("<time> <LEVEL> <target>: <message>") unless set_sink replaces that. Tests
// capture them:
//   log::Capture cap;                 // records while it lives (all levels, all targets)
//   ... cap.contains(log::Level::Warn, "zarn_client::stream", "lagged by 5") ...

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace zarn::rt::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };
std::string_view to_string(Level l);  // "TRACE" ... "ERROR", "OFF"

struct Record {
  Level level;
  std::string target;
  std::string message;
};

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Level for targets no rule names (default Info).
void set_default_level(Level level);
// Level for target and every target below it ("a::b" covers "a::b::c", not "a::bc").
void set_level(std::string_view target, Level level);
// Drops every per-target rule and restores the default level Info.
void reset_levels();
// The line of every record ("<time> <LEVEL> <target>: <message>", UTC), as a spdlog pattern for sinks of
// set_sink to format with.
inline constexpr std::string_view kLinePattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v";
// Sends records to sink in place of stderr (null: back to stderr).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Libraries that log through spdlog's default logger write to standard output unless the program says
// otherwise: this makes that logger write to stderr, at `level`, so that standard output keeps a command's own
// results. Called once at start, before any thread logs.
void adopt_default_logger(Level level);
void flush();

// Captures every record written while it lives, whatever the levels say, besides normal output.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when a record of that level and target has a message containing `text`.
  bool contains(Level level, std::string_view target, std::string_view text) const;
  std::size_t count(Level level, std::string_view target, std::string_view text) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::vformat(f, fmt::make_format_args(args...)));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace zarn::rt::log
