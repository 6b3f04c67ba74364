#include "commands/sub/loop.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>

#include "commands/sub/print.hpp"
#include "console/lines.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::cli::sub {

LoopSinks LoopSinks::console() {
  return {.out =
              [](std::string_view t) {
                return std::fwrite(t.data(), 1, t.size(), stdout) == t.size() && std::fflush(stdout) == 0;
              },
          .err = [](std::string_view t) { console::write_stderr(t); },
          .warn = [](std::string_view t) { console::print_warning(t); }};
}

Error stream_ended_error(std::uint64_t received, std::optional<std::uint64_t> limit, std::string_view error) {
  std::string count = std::to_string(received);
  if (limit) count += "/" + std::to_string(*limit);
  return Error("stream ended after " + count + " frames: " + std::string(error));
}

asio::awaitable<LoopEnd> sub_print_loop(FrameSource& source, std::optional<rt::CtrlCListener>& ctrl_c,
                                        LoopOptions options, LoopSinks sinks) {
  LoopEnd end;
  std::uint64_t failures = 0;
  while (!options.limit || end.received < *options.limit) {
    auto event = co_await rt::select_random(ctrl_c->on_press(), source.on_next());
    if (event.index() == 0) {
      sinks.err("\ninterrupted, disconnecting...\n");
      break;
    }
    auto& item = std::get<1>(event);
    if (!item) {
      end.error = stream_ended_error(end.received, options.limit, item.error());
      break;
    }
    const std::uint64_t seq = end.received;
    if (!sinks.out(sub_frame_text(options.mode, seq, item->value, item->len))) break;
    if (item->failure && ++failures == 1) {
      sinks.warn("frame " + std::to_string(seq) + " failed to " + std::string(options.action) + " (" + *item->failure +
                 ") (further failures counted silently)");
    }
    ++end.received;
  }
  if (failures > 0) {
    sinks.warn(std::to_string(failures) + "/" + std::to_string(end.received) + " frames failed to " +
               std::string(options.action));
  }
  co_return end;
}

}  // namespace zarn::cli::sub
