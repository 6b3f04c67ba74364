#pragma once
// gauge's diagnostic records go to a sink its user installs (the SDK routes them into its own
// logger, which decides what is shown). Without a sink they are dropped.

#include <cstdint>
#include <string_view>

namespace zarn::gauge {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs the sink (null drops records again). Safe to call from any thread.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace zarn::gauge
