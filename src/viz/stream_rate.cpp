// The rate reports of `viz`.

#include "viz/stream_rate.hpp"

#include <fmt/format.h>

#include "console/lines.hpp"

namespace zarn::cli::viz {

VizSinks VizSinks::console() {
  // Callers pass a line without its end, so the newline is added here.
  return {.line = [](std::string_view text) { console::write_stderr(std::string(text) + "\n"); },
          .warn = [](std::string_view text) { console::print_warning(text); }};
}

// A refusal is reported as a warning and nothing more; the function returns normally and the
// stream goes on.
void report_stream_rate(std::string_view topic, std::uint16_t rate_hz, const RateResult& result, const VizSinks& sinks) {
  if (result) {
    sinks.line(fmt::format("Stream: {} at {} Hz", topic, rate_hz));
  } else {
    sinks.warn(fmt::format("could not set {} to {} Hz; latest-state rendering remains bounded: {}", topic, rate_hz,
                           result.error().to_string()));
  }
}

// Other errors are warned about at once, while unsupported streams are counted for the end. With
// two unsupported and one failing otherwise, that makes one individual warning and one summary.
void report_glove_stream_rates(const std::array<TopicRateResult, 4>& results, std::uint16_t rate_hz, const VizSinks& sinks) {
  std::size_t unsupported = 0;
  for (const auto& r : results) {
    if (r.result) {
      sinks.line(fmt::format("Stream: {} at {} Hz", r.topic, rate_hz));
    } else if (r.result.error().kind == sdk::SdkErrorKind::UnsupportedOperation) {
      ++unsupported;
    } else {
      sinks.warn(fmt::format("could not set a Glove stream to {} Hz; default stream rate remains active: {}", rate_hz,
                             r.result.error().to_string()));
    }
  }
  // Must be tested before the weaker condition below, which also holds when the four are
  // unsupported and would then say "some streams".
  if (unsupported == results.size()) {
    sinks.warn(
        "Zarn Glove firmware does not support rate control; default stream rates remain active. Viewer updates remain "
        "capped at 60 Hz.");
  } else if (unsupported > 0) {
    sinks.warn(
        "Zarn Glove rate control is unavailable for some streams; default stream rates remain active. Viewer updates "
        "remain capped at 60 Hz.");
  }
}

// The result is handed back after the report, so the caller can still act on a refusal but need
// not print it again.
RateResult request_viz_stream_rate(const sdk::SubscriptionBase& sub, std::string_view topic, std::uint16_t rate_hz,
                                   const VizSinks& sinks) {
  RateResult r = sub.set_rate(rate_hz);
  report_stream_rate(topic, rate_hz, r, sinks);
  return r;
}

}  // namespace zarn::cli::viz
