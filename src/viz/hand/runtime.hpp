#pragma once
// The ZH2 live view's stream states: one joint stream and five fingertip streams, each Waiting, Running,
// Degraded or Unavailable with the text of its last problem; the frames they receive, drained to the newest
// on every render tick; metadata refreshed when a frame announces another digest; streams that went silent.
// A problem prints a warning only when its text changes, so a steady fault prints once. The render loop
// reads them all at 60 Hz and logs one hand frame per tick.
//
//   HandStreams streams;                                  // filled by the command: subscriptions, metadata
//   streams.joint.rx.emplace(std::move(*joint_sub));  streams.joint.active = true;
//   read_fingertip_info(device, f, streams.tips[f], warn);  // then its subscription likewise
//   auto end = co_await run_hand_render_loop(viewer, model, streams, device_fingertip_metadata(device), ctrl_c);

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "viz/model/hand.hpp"
#include "viz/hand/stream_receiver.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "viz/hand/viewer.hpp"
#include "zarn/core/schemas/fingertip.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/device.hpp"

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
  std::optional<StreamReceiver<core::schemas::JointStateFrame>> rx;
  bool active = false;
  std::optional<core::schemas::JointStateFrame> latest;  // the newest applied frame
  std::uint64_t frames = 0;
  std::optional<rt::TimePoint> last_good;
  StreamStatus status;
};

struct FingertipDisplayState {
  std::optional<StreamReceiver<core::schemas::FingertipSensorData>> rx;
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

// The device's side: payloads decoded with `decode_fingertip_frame`, a refresh read and built afresh (blocking).
FingertipMetadata device_fingertip_metadata(const sdk::Device& device);

// Reads and builds the finger's metadata into the state (status Waiting); on failure warns
// "{finger} fingertip metadata unavailable: {error}" and leaves the finger Unavailable with that text.
void read_fingertip_info(const sdk::Device& device, std::size_t finger, FingertipDisplayState& state, const Warn& warn);
void read_fingertip_info(const FingertipMetadata& metadata, std::size_t finger, FingertipDisplayState& state, const Warn& warn);

// Both return whether the stream ended (its receiver closed).
bool apply_joint_frame(JointDisplayState& s, HandVizModel& model, StreamItem<core::schemas::JointStateFrame> item,
                       rt::TimePoint now, const Warn& warn);
std::expected<bool, Error> drain_joint_states(JointDisplayState& s, HandVizModel& model, rt::TimePoint now, const Warn& warn);

bool apply_fingertip_frame(FingertipDisplayState& s, std::size_t finger,
                           StreamItem<core::schemas::FingertipSensorData> item, const FingertipMetadata& metadata,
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

struct HandStreams {
  JointDisplayState joint;
  std::array<FingertipDisplayState, 5> tips;
};

// One event of the loop's wait: Ctrl+C (the process's press count), a joint frame, a frame of finger 0..4, the
// tick (its scheduled instant). The index in the variant is the branch.
using VizEvent = std::variant<std::uint64_t, StreamItem<core::schemas::JointStateFrame>, StreamItem<core::schemas::FingertipSensorData>,
                              StreamItem<core::schemas::FingertipSensorData>, StreamItem<core::schemas::FingertipSensorData>,
                              StreamItem<core::schemas::FingertipSensorData>, StreamItem<core::schemas::FingertipSensorData>, rt::TimePoint>;
inline constexpr std::size_t kCtrlCEvent = 0, kJointEvent = 1, kFirstFingertipEvent = 2, kTickEvent = 7;

// Waits for the first of Ctrl+C, a frame of an active stream and the tick, polling from a random branch. An
// inactive stream is left out of the wait; an active one without a receiver is an internal error.
asio::awaitable<std::expected<VizEvent, Error>> select_viz_events(rt::CtrlCListener& ctrl_c, HandStreams& streams, rt::Interval& tick);

// The loop's state between events. `on_tick` drains, checks for silence, records the end of every stream once
// and logs the hand frame; its error (the logging's, or a broken invariant) ends the loop.
class HandRenderLoop {
 public:
  HandRenderLoop(HandViewer& viewer, HandVizModel& model, HandStreams& streams, FingertipMetadata metadata, Warn warn, rt::TimePoint start);

  void on_joint(StreamItem<core::schemas::JointStateFrame> item, rt::TimePoint now);
  void on_fingertip(std::size_t finger, StreamItem<core::schemas::FingertipSensorData> item, rt::TimePoint now);
  std::expected<void, Error> on_tick(rt::TimePoint now);

  // "all device streams ended", once every expected stream has ended.
  const std::optional<std::string>& all_ended() const { return all_ended_; }

 private:
  HandViewer& viewer_;
  HandVizModel& model_;
  HandStreams& streams_;
  FingertipMetadata metadata_;
  Warn warn_;
  rt::TimePoint start_;
  bool expected_ = false;
  bool ended_ = false;
  std::optional<std::string> all_ended_;
};

struct HandLoopEnd {
  std::optional<std::string> all_ended;  // the command then fails with "device disconnected: {}" of it
};

// Where the loop writes: warnings, and the lines on standard error. Console by default.
struct HandLoopOutput {
  Warn warn;
  std::function<void(std::string_view)> err;
  static HandLoopOutput console();
};

// The ZH2 render loop, at the configured render rate, until Ctrl+C (a blank line and "interrupted,
// disconnecting..." on stderr) or a logging failure (its error under "failed to update Velna visualization").
// The caller then releases the subscriptions (streams) and flushes the viewer.
asio::awaitable<std::expected<HandLoopEnd, Error>> run_hand_render_loop(HandViewer& viewer, HandVizModel& model, HandStreams& streams,
                                                                        FingertipMetadata metadata, rt::CtrlCListener& ctrl_c,
                                                                        HandLoopOutput out = HandLoopOutput::console());

}  // namespace zarn::cli::viz
