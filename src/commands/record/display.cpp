#include "commands/record/display.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <zarn/nlohmann_json.hpp>

#include "console/lines.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "format/format.hpp"
#include "report/emit.hpp"
#include "report/recording.hpp"

namespace zarn::cli::record {
namespace {

using console::Stream;

constexpr std::string_view kEraseLine = "\r\x1b[2K";

using console::write_all;

bool err_is_terminal(const DisplayStreams& io) { return ::isatty(io.err) == 1; }
bool interactive(OutputMode mode, const DisplayStreams& io) {
  return console::is_interactive_on(is_machine(mode), io.in, io.err);
}

std::string styled(const console::Style& style, std::string_view text) {
  console::Style s = style;
  s.stream = Stream::Stderr;
  return console::paint(s, text);
}

// Human text and warnings: a failed write to standard error is not worth stopping a recording for.
void say(const DisplayStreams& io, std::string_view text) { (void)write_all(io.err, text); }
void warn(const DisplayStreams& io, std::string_view message) {
  say(io, console::warning_line(message, console::colors_enabled(Stream::Stderr)));
}

std::expected<void, Error> write_event_line(const DisplayStreams& io, std::string line) {
  line += '\n';
  if (!write_all(io.out, line)) {
    return std::unexpected(Error("failed to write to stdout: " + std::error_code(errno, std::generic_category()).message()));
  }
  return {};
}

// Objects whose keys are written in alphabetical order.
std::expected<void, Error> write_sorted_object(const DisplayStreams& io, const nlohmann::json& object) {
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(std::string("failed to serialize event: ") + e.what()));
  }
  return write_event_line(io, std::move(text));
}

std::expected<void, Error> write_progress_event(const DisplayStreams& io, const report::ProgressEvent& event) {
  auto text = report::json_text(event, OutputMode::Jsonl);
  if (!text) return std::unexpected(text.error());
  return write_event_line(io, std::move(*text));
}

std::string dropped_suffix(std::uint64_t frames_dropped) {
  if (frames_dropped == 0) return {};
  return " · " + styled(console::kYellowBold, std::to_string(frames_dropped) + " frames dropped");
}

}  // namespace

std::string_view to_string(ChannelNotice::Kind kind) {
  switch (kind) {
    case ChannelNotice::Kind::Dropped: return "dropped";
    case ChannelNotice::Kind::Recovered: return "recovered";
    case ChannelNotice::Kind::Interrupted: return "interrupted";
  }
  return "dropped";
}

std::string elapsed_clock_text(std::uint64_t s) {
  char minutes_seconds[8];
  std::snprintf(minutes_seconds, sizeof minutes_seconds, ":%02u:%02u", static_cast<unsigned>(s / 60 % 60),
                static_cast<unsigned>(s % 60));
  const std::string hours = std::to_string(s / 3600);
  return (hours.size() < 2 ? "0" + hours : hours) + minutes_seconds;
}

std::expected<void, Error> announce_recording_started(OutputMode mode, const DisplayStreams& io) {
  if (mode == OutputMode::Jsonl) return write_progress_event(io, {.event = "started"});
  if (mode == OutputMode::Human && !interactive(mode, io)) say(io, "Recording started\n");
  return {};
}

std::expected<void, Error> render_recording_progress(OutputMode mode, std::chrono::nanoseconds elapsed,
                                                     std::uint64_t size_bytes, std::uint64_t frames_dropped,
                                                     const DisplayStreams& io) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - whole).count();
  if (mode == OutputMode::Jsonl) {
    return write_progress_event(io, {.event = "progress",
                                     .duration_s = static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9,
                                     .size_bytes = size_bytes,
                                     .frames_dropped = frames_dropped});
  }
  if (mode != OutputMode::Human) return {};
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(whole.count(), 0));
  if (err_is_terminal(io)) {
    const std::string line = styled(console::kCyan, "◆") + "  " + styled(console::kCyan, "Recording") + " " +
                             styled(console::kCyan, elapsed_clock_text(seconds)) + " · " +
                             styled(console::kCyan, format::size_text(size_bytes)) + " · " +
                             styled(console::kDimStyle, "Ctrl+C to stop") + dropped_suffix(frames_dropped);
    say(io, std::string(kEraseLine) + line);
  } else {
    say(io, "Recording " + std::to_string(seconds) + "s · " + format::size_text(size_bytes) +
                dropped_suffix(frames_dropped) + "\n");
  }
  return {};
}

std::uint64_t recording_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

void clear_progress_line(OutputMode mode, const DisplayStreams& io) {
  if (mode == OutputMode::Human && err_is_terminal(io)) say(io, kEraseLine);
}

std::expected<void, Error> report_channel_notices(OutputMode mode, std::string_view run_id,
                                                  const std::vector<ChannelNotice>& notices,
                                                  const DisplayStreams& io) {
  for (const auto& n : notices) {
    switch (mode) {
      case OutputMode::Human:
        clear_progress_line(mode, io);
        if (n.kind == ChannelNotice::Kind::Recovered) say(io, "recovered: " + n.channel + "\n");
        else if (n.kind == ChannelNotice::Kind::Dropped) warn(io, n.channel + " stopped producing data");
        else warn(io, n.channel + " was briefly interrupted and recovered");
        break;
      case OutputMode::Json: warn(io, n.channel + " " + std::string(to_string(n.kind))); break;
      case OutputMode::Jsonl: {
        const nlohmann::json object = {{"channel", n.channel}, {"event", "warning"}, {"run_id", run_id},
                                       {"status", to_string(n.kind)}};
        if (auto written = write_sorted_object(io, object); !written) return written;
        break;
      }
    }
  }
  return {};
}

std::expected<void, Error> announce_teleoperation_ended(OutputMode mode, std::string_view run_id,
                                                        const std::optional<std::string>& device_sn,
                                                        const DisplayStreams& io) {
  switch (mode) {
    case OutputMode::Human:
      if (!interactive(mode, io)) return {};
      clear_progress_line(mode, io);
      if (!write_all(io.err, "└  " + styled(console::kGreenBold, "Teleoperation ended") + "\n")) {
        return std::unexpected(Error::caused_by(
            "failed to render teleoperation end status",
            Error(std::error_code(errno, std::generic_category()).message())));
      }
      return {};
    case OutputMode::Json: warn(io, "Teleoperation ended; finalizing data captured so far."); return {};
    case OutputMode::Jsonl: {
      const nlohmann::json object = {{"device_sn", device_sn ? nlohmann::json(*device_sn) : nlohmann::json(nullptr)},
                                     {"event", "teleoperation_ended"},
                                     {"run_id", run_id}};
      return write_sorted_object(io, object);
    }
  }
  return {};
}

void announce_storage_error(OutputMode mode, std::string_view error, const DisplayStreams& io) {
  clear_progress_line(mode, io);
  warn(io, "recording stopped: " + std::string(error));
}

}  // namespace zarn::cli::record
