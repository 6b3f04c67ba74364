#pragma once
// The one receive loop of `sub`, for both roads: print every frame until the limit, Ctrl+C or the end of the
// stream, count the frames whose value could not be produced, and summarise them at the end.

#include <cstdint>
#include <expected>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sub/frame_source.hpp"
#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "zarn/runtime/signal.hpp"

namespace zarn::cli::sub {

// The `sub` command's notice of a silent stream: after 2 s, well inside a lease.
inline constexpr std::chrono::milliseconds kQuietNotice{2000};
// How long a silent hand's own endpoint is given to answer the question whether it restarted.
inline constexpr std::chrono::milliseconds kRestartProbeWait{1000};

struct LoopOptions {
  std::optional<std::uint64_t> limit;  // --count
  OutputMode mode = OutputMode::Human;
  std::string_view action = "decode";  // "serialize" on the virtual road, "decode" on the raw one
  // After this long without a frame a notice says so, once for each silent stretch (none: never).
  std::optional<std::chrono::milliseconds> quiet_notice = {};
  // Asked (and may block) when the notice is given: a reason that ends the stream at once, or none.
  std::function<std::optional<std::string>()> why_quiet = {};
};

// Where the loop writes; standard output, standard error and the "warning:" line by default. `out` answers
// false once its reader is gone: the loop then ends quietly, as a reader that stopped reading wants.
struct LoopSinks {
  std::function<bool(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::string_view)> warn;
  // Writes a line only if it can at once: whether it was written (false: the reader is gone), or none, writing
  // nothing, when it would wait. Given, a source that wakes unlocked (frame_source.hpp) is printed by the thread
  // that hands its frames over, and a line that would wait is left to `out` on the loop's own task; empty, or for
  // any other source, the loop's task prints every frame.
  std::function<std::optional<bool>(std::string_view)> try_out = {};
  // shared_thread: the loop runs on a thread that also carries the device's traffic; a line that standard
  // output cannot take at once (a pipe whose reader paused) is then written by a thread lent for the wait.
  static LoopSinks console(bool shared_thread = false);
};

struct LoopEnd {
  std::uint64_t received = 0;
  std::optional<Error> error;  // "stream ended after ..." when the stream ended by itself
};

// Takes its options by value: a coroutine outlives its caller's temporaries.
// The limit is tested before every wait, so a limit of 0 reads nothing; `ctrl_c` may then be empty, and must be
// set otherwise. Each wait races the next frame (or the drain's end, see drain.hpp) against Ctrl+C and the quiet
// watch's ticks, in random order.
asio::awaitable<LoopEnd> sub_print_loop(FrameSource& source, std::optional<rt::CtrlCListener>& ctrl_c,
                                        LoopOptions options, LoopSinks sinks);

// "stream ended after <received>[/<limit>] frames: <error>"
Error stream_ended_error(std::uint64_t received, std::optional<std::uint64_t> limit, std::string_view error);

}  // namespace zarn::cli::sub
