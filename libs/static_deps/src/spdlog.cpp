// spdlog's compiled part, built from the package's own headers into this program instead of loaded from its shared
// library: see CMakeLists.txt. The implementation headers hold the definitions; the sinks we log to are
// instantiated here, for the mutexes their factories use.
#include <spdlog/spdlog.h>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/spdlog-inl.h>

#include <spdlog/details/console_globals.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/basic_file_sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>

#include <mutex>

// Base of the file sink below. It holds the mutex as a member and locks it around log and flush,
// so each sink object has its own lock.
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
// null_mutex has empty lock and unlock, so sinks built on it may only be used from one thread at a
// time.
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;

// The console sinks do not derive from base_sink. console_mutex hands out one process-wide mutex,
// so separate stdout and stderr sinks share a lock and their lines do not mix on a terminal.
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
// The stdout and stderr classes only choose the stream for ansicolor_sink. Instantiating a derived
// class does not instantiate its base's members, so the base is listed too.
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_nullmutex>;

// Plain console output without colour codes follows the same pattern: a base that does the
// writing, then one thin class per stream, each with the locking and the non-locking mutex.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;

// Takes a plain mutex type rather than a console one, because it inherits its locking from
// base_sink. Its two mutex types must stay the same as those instantiated for base_sink above.
template class SPDLOG_API spdlog::sinks::basic_file_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::basic_file_sink<spdlog::details::null_mutex>;
