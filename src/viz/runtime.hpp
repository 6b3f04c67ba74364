#pragma once
// The ZH2 live view's stream states: one joint stream and five fingertip streams, each Waiting, Running,
// Degraded or Unavailable with the text of its last problem; the frames they receive, drained to the newest
// on every render tick; metadata refreshed when a frame announces another digest; streams that went silent.
// A problem prints a warning only when its text changes, so a steady fault prints once.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "viz/model/hand.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "zarn/core/schemas/fingertip.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::cli::viz {

enum class StreamState : std::uint8_t { Waiting = 0, Running = 1, Degraded = 2, Unavailable = 3 };

struct StreamStatus {
  StreamState state = StreamState::Waiting;
  std::string message;  // Degraded and Unavailable
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

using Warn = std::function<void(std::string_view)>;

// Warns "{name}: {message}" unless the status already shows that message; the caller stores the status.
void set_stream_status(std::string_view name, const StreamStatus& current, std::string_view message, const Warn& warn);

struct JointDisplayState {
  std::optional<rt::broadcast::Receiver<core::schemas::JointStateFrame>> rx;
  bool active = false;
  std::optional<core::schemas::JointStateFrame> latest;  // the newest applied frame
  std::uint64_t frames = 0;
  std::optional<rt::TimePoint> last_good;
  StreamStatus status;
};

struct FingertipDisplayState {
  std::optional<rt::broadcast::Receiver<core::schemas::FingertipSensorData>> rx;
  bool active = false;
  std::optional<FingertipDecoder> decoder;
  std::optional<FingertipReading> latest;
  std::optional<rt::TimePoint> last_good;
  StreamStatus status;
};

// What a fingertip frame needs of the metadata side: decoding a payload, and reading the metadata again.
struct FingertipMetadata {
  std::function<std::expected<FingertipReading, Error>(const FingertipDecoder&, const core::schemas::FingertipSensorData&)> decode;
  std::function<std::expected<FingertipDecoder, Error>(std::size_t finger)> refresh;
};

// Both return whether the stream ended (its receiver closed).
bool apply_joint_frame(JointDisplayState& s, HandVizModel& model, std::expected<core::schemas::JointStateFrame, rt::broadcast::RecvError> item,
                       rt::TimePoint now, const Warn& warn);
std::expected<bool, Error> drain_joint_states(JointDisplayState& s, HandVizModel& model, rt::TimePoint now, const Warn& warn);

bool apply_fingertip_frame(FingertipDisplayState& s, std::size_t finger,
                           std::expected<core::schemas::FingertipSensorData, rt::broadcast::RecvError> item, const FingertipMetadata& metadata,
                           rt::TimePoint now, const Warn& warn);
// Returns whether the fingertip is no longer active.
std::expected<bool, Error> drain_fingertip(FingertipDisplayState& s, std::size_t finger, const FingertipMetadata& metadata, rt::TimePoint now,
                                           const Warn& warn);

// "no frame received for {:.1} s"
std::string format_no_frame_duration(rt::Duration limit);
void check_joint_stale(JointDisplayState& s, rt::TimePoint now, rt::Duration limit, const Warn& warn);
void check_fingertip_stale(FingertipDisplayState& s, std::size_t finger, rt::TimePoint now, rt::Duration limit, const Warn& warn);

// 0 when no flag is set, 2 when all five are, 1 otherwise.
int count_present(const std::array<bool, 5>& flags);
// Fails with the heading and one line per stream when nothing was subscribed.
std::expected<void, Error> check_streams_available(const JointDisplayState& joint, const std::array<FingertipDisplayState, 5>& tips);

}  // namespace zarn::cli::viz
