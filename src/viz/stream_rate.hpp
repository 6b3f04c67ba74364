#pragma once
// Stream rate requests of `viz` and their reports on standard error: one line per applied rate, a warning per
// refusal (the glove's refusals summed up when its firmware has no rate control).
//
//   auto r = request_viz_stream_rate(sub, "joint_states", 60, VizSinks::console());   // reports at once
//   report_glove_stream_rates(set_glove_topic_rates(source, 60), 60, sinks);           // glove/source.hpp

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::cli::viz {

// Where the live view's progress lines (`line`, one line each) and warnings (`warn`, the text after
// "warning: ") go: standard error by default, a recorder in tests.
struct VizSinks {
  std::function<void(std::string_view)> line;
  std::function<void(std::string_view)> warn;
  static VizSinks console();
};

// The rate the device applied, or why not.
using RateResult = std::expected<std::uint16_t, sdk::SdkError>;
struct TopicRateResult {
  std::string topic;
  RateResult result;
};

// "Stream: {} at {} Hz", or the warning that the stream keeps its rate.
void report_stream_rate(std::string_view topic, std::uint16_t rate_hz, const RateResult& result, const VizSinks& sinks);
// The same per glove stream, except that a firmware without rate control (UnsupportedOperation) is counted and
// summed up in one warning after the four.
void report_glove_stream_rates(const std::array<TopicRateResult, 4>& results, std::uint16_t rate_hz, const VizSinks& sinks);

// Asks for the rate and reports the outcome with report_stream_rate. Blocking: the device answers.
RateResult request_viz_stream_rate(const sdk::SubscriptionBase& sub, std::string_view topic, std::uint16_t rate_hz,
                                   const VizSinks& sinks);

}  // namespace zarn::cli::viz
