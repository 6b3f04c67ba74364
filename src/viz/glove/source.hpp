#pragma once
// The glove side of the live view: the glove's six viewer streams with their newest frames, the pump that waits
// on them together with Ctrl+C and the render tick, the render loop that logs the newest frames at most once a
// tick, and the orderly stop that releases the subscriptions and closes the device session.
//
//   const std::string side = read_glove_hand_side(*handle->sdk(), sinks);
//   auto streams = subscribe_glove_streams(*handle->sdk());          // on failure: close the session yourself
//   if (!streams) ...
//   GloveStreamSource source = make_glove_source(std::move(*streams), manager, handle, config, sinks);  // + rates
//   auto viewer = start_glove_viewer(...);                            // on failure: co_await stop_glove_source
//   auto ctrl_c = rt::CtrlC::listen();
//   GloveLoopEnd end = co_await run_glove_render_loop(source, glove_viewer_logger(viewer->log), ctrl_c,
//                                                     duration_from_rate(config.render_rate_hz), sinks);
//   co_await stop_glove_source(source);                               // releases, then closes the session
//   flush_glove_viewer(std::move(*viewer));
//   return end.result();

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

#include "device/manager.hpp"
#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/glove/frame.hpp"
#include "viz/glove/scene.hpp"
#include "viz/stream_rate.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription/subscription.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::cli::viz {

// "left", "right" or "unknown"; a failed read warns and gives "unknown".
std::string read_glove_hand_side(const sdk::Device& device, const VizSinks& sinks);
// "left"/"l" and "right"/"r" after lower-casing the ASCII letters only; no trimming.
std::string glove_hand_side_of(std::string_view text);

// The six stream subscriptions in stream-index order (GLOVE_STREAM_TOPICS); an empty one has been dropped.
using GloveSubscriptions =
    std::tuple<std::optional<sdk::Subscription<core::schemas::FrameTransforms>>,
               std::optional<sdk::Subscription<core::schemas::FrameTransforms>>,
               std::optional<sdk::Subscription<core::schemas::EmfPoseArray>>,
               std::optional<sdk::Subscription<core::schemas::HandSkeleton>>,
               std::optional<sdk::Subscription<core::schemas::PointCloud>>,
               std::optional<sdk::Subscription<core::schemas::TactileFrame>>>;

// Subscribes `tf`, `tf_static`, `emf_poses`, `hand_skeleton`, `tactile_point_cloud` and `tactile`, in that
// order. The first failure releases those made and fails under "failed to subscribe to Zarn Glove streams".
std::expected<GloveSubscriptions, Error> subscribe_glove_streams(const sdk::Device& device);

struct GloveStreamSource {
  GloveSubscriptions streams;
  // Subscribed for their rate requests only; nothing reads them.
  std::optional<sdk::Subscription<core::schemas::TactileZones>> tactile_zones;
  std::optional<sdk::Subscription<core::schemas::ImuData>> imu_palm;
  GloveSlots slots;  // the newest item and the open flag per stream, and the new-data flag
  // The problem last warned about per stream; a good frame forgets it.
  std::array<std::optional<std::string>, GLOVE_STREAM_COUNT> last_message;
  std::string label;  // the serial number, in every message about a frame
  // Stopping the source closes the session; none for a source over test channels.
  device::DeviceManager* manager = nullptr;
  device::DeviceHandle device;
  bool stopped = false;
};

// Moves the device handle into the source, then makes the four rate requests at the render rate and reports
// them (report_glove_stream_rates). Blocking: the device answers the rate requests.
GloveStreamSource make_glove_source(GloveSubscriptions streams, device::DeviceManager& manager, device::DeviceHandle device,
                                    const VizConfig& config, const VizSinks& sinks);

// Subscribes `tactile_zones` and `imu_raw/palm` when the source has no subscription of them yet, and asks each
// topic for the rate in the order `tactile_zones`, `imu_raw/palm`, `emf_poses`, `tactile`. The results come in
// the order `emf_poses`, `tactile`, `tactile_zones`, `imu_raw/palm`; a topic that cannot be subscribed or is
// closed gives its error, and the others are still tried.
std::array<TopicRateResult, 4> set_glove_topic_rates(GloveStreamSource& source, std::uint16_t rate_hz);

// Every further frame already queued after `newest`, keeping the newest; a receive error other than "no data"
// ends the drain with that error (the kept frame is dropped). Never waits.
template <class T>
Received<T> drain_latest(sdk::Subscription<T>& sub, T newest) {
  // A producer faster than the drain cannot hold it forever: at most one channel's worth is taken.
  for (std::size_t i = 0; i < sdk::kHubChannelCapacity; ++i) {
    auto next = sub.try_recv();
    if (!next) {
      if (next.error().kind == sdk::SdkErrorKind::NoData) break;
      return std::unexpected(std::move(next.error()));
    }
    newest = std::move(*next);
  }
  return newest;
}

// The Ctrl+C listener the loop waits on, or why listening failed (the loop then ends with that error).
using GloveCtrlC = std::expected<rt::CtrlCListener, std::error_code>;

// What one wait of the pump gave.
struct GlovePumpCtrlC {
  std::optional<std::error_code> error;  // listening for Ctrl+C failed
};
struct GlovePumpTick {};
struct GlovePumpStream {
  std::size_t index = 0;
  GloveStoreResult result;  // Stored, Rejected (invalid frame) or Failed (the stream ended)
};
using GlovePumpEvent = std::variant<GlovePumpCtrlC, GlovePumpTick, GlovePumpStream>;

// One fair wait over Ctrl+C, the tick and every open stream, in an order drawn afresh on each poll; it takes from
// one of them only. A stream's frame is drained to the newest queued one, converted and stored in its slot.
asio::awaitable<GlovePumpEvent> glove_pump(GloveStreamSource& source, GloveCtrlC& ctrl_c, rt::Interval& tick);

// Draws one frame; the loop stops at its first error.
using GloveFrameLogger = std::function<std::expected<void, Error>(const GloveFrameItem&)>;
// log_glove_frame into the glove viewer's state, which must outlive the loop.
GloveFrameLogger glove_viewer_logger(GloveLogState& state);

inline constexpr std::string_view kAllGloveStreamsEnded = "all Zarn Glove data streams ended";

struct GloveLoopEnd {
  std::optional<Error> error;  // a logging failure, or listening for Ctrl+C failed
  bool all_ended = false;      // every stream had ended (recorded once)
  // The error, else "all Zarn Glove data streams ended" when every stream had ended, else success.
  std::expected<void, Error> result() const;
};

// Runs until Ctrl+C or a logging failure. Ticks every `period`, the first one period after the start, skipping
// missed ticks; a tick after new data logs the newest item of every stream that has one, in stream order.
// Invalid frames and ended streams warn once per changed message; when the last stream ends the viewer is
// frozen and the loop keeps waiting for Ctrl+C. The source, the listener and the logger's target must outlive
// the loop.
asio::awaitable<GloveLoopEnd> run_glove_render_loop(GloveStreamSource& source, GloveFrameLogger log, GloveCtrlC& ctrl_c,
                                                    std::chrono::nanoseconds period, VizSinks sinks);

// Drops the six stream subscriptions in stream order, then the two auxiliary ones (each releases its hub entry
// and, for the last consumer, the device stream), then closes the device session (on the blocking pool).
// A second call does nothing.
asio::awaitable<void> stop_glove_source(GloveStreamSource& source);

}  // namespace zarn::cli::viz
