#pragma once
// What the operator sees while a recording runs. The display follows the terminal: human text on standard error
// (a live line rewritten in place when standard error is a terminal, plain lines otherwise), JSON Lines events on
// standard output, and in the pretty JSON mode only warnings. The streams are handed in, so tests can use pipes
// and pseudo-terminals.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"
#include "error/error.hpp"

namespace zarn::cli::record {

struct ChannelNotice {
  enum class Kind : std::uint8_t { Dropped, Recovered, Interrupted };
  Kind kind = Kind::Dropped;
  std::string channel;
  friend bool operator==(const ChannelNotice&, const ChannelNotice&) = default;
};
// "dropped", "recovered", "interrupted"
std::string_view to_string(ChannelNotice::Kind kind);

struct DisplayStreams {
  int in = STDIN_FILENO;    // decides, with `err`, whether the session is interactive
  int out = STDOUT_FILENO;  // JSON Lines events
  int err = STDERR_FILENO;  // human text and warnings
};

std::expected<void, Error> announce_recording_started(OutputMode mode, const DisplayStreams& io = {});
// The live line, the plain line or the progress event; `frames_dropped` above 0 is shown in human text too.
std::expected<void, Error> render_recording_progress(OutputMode mode, std::chrono::nanoseconds elapsed,
                                                     std::uint64_t size_bytes, std::uint64_t frames_dropped,
                                                     const DisplayStreams& io = {});
// The capture's size, 0 when it cannot be read.
std::uint64_t recording_file_size(const std::filesystem::path& path);
void clear_progress_line(OutputMode mode, const DisplayStreams& io = {});
std::expected<void, Error> report_channel_notices(OutputMode mode, std::string_view run_id,
                                                  const std::vector<ChannelNotice>& notices,
                                                  const DisplayStreams& io = {});
std::expected<void, Error> announce_teleoperation_ended(OutputMode mode, std::string_view run_id,
                                                        const std::optional<std::string>& device_sn,
                                                        const DisplayStreams& io = {});
// The warning "recording stopped: {error}", shown at once in every mode.
void announce_storage_error(OutputMode mode, std::string_view error, const DisplayStreams& io = {});

// "{hours:02}:{minutes:02}:{seconds:02}" of the whole seconds; hours go past 24.
std::string elapsed_clock_text(std::uint64_t whole_seconds);

}  // namespace zarn::cli::record
