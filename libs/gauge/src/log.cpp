/*
 * Passes log messages to one process-wide sink held in an atomic pointer; while none is set,
 * messages are dropped.
 */
#include "zarn/gauge/log.hpp"

#include <atomic>

namespace zarn::gauge {
namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void set_log_sink(LogSink sink) { g_sink.store(sink, std::memory_order_release); }

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (LogSink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace zarn::gauge
