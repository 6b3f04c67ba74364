#pragma once
// The guided pose collection of the hand-model calibration: for each pose, wait until the wearer has left the
// previous one, then until the new one is held still and meets its constraints for a second, then collect a second
// of frames. Every phase is reported as a "calibrate" feedback event. Time is the runtime's clock, so tests drive
// the loop with a ManualClock and a scripted frame source.
//
//   auto source = subscription_frame_source(sub);
//   auto frames = co_await collect_poses(*source, token, CollectionRequest{poses, false, right_hand, hook, nullptr});

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "execute/executors/calibrate/emf_rate.hpp"
#include "execute/executors/calibrate/poses.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/detail/wait.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/feedback.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk::calibrate {

using PoseFrame = std::expected<core::schemas::EmfPoseArray, SdkError>;

// Where the collection reads its frames, as one select branch per wait: begin_wait() starts a receive, which is
// then polled and subscribed to like any branch. A receive that loses the race consumes nothing.
class PoseFrameSource {
 public:
  virtual ~PoseFrameSource() = default;
  virtual void begin_wait() = 0;
  virtual std::optional<PoseFrame> poll() = 0;
  virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe(const rt::detail::Waiter* w) = 0;
};

// The source of a run: the glove's `emf_poses` subscription.
std::unique_ptr<PoseFrameSource> subscription_frame_source(
    std::shared_ptr<Subscription<core::schemas::EmfPoseArray>> sub);

// What the calibration recording is told; either may be empty.
struct CollectionRecorder {
  std::function<void(const core::schemas::EmfPoseArray&)> frame;
  std::function<void(std::size_t index, std::string_view pose, std::span<const core::schemas::EmfPoseArray> frames,
                     std::uint32_t attempts, std::uint64_t discarded_frames)>
      step;
};

inline constexpr std::chrono::seconds kPoseTimeLimit{120};
inline constexpr std::chrono::seconds kHoldTarget{1};
inline constexpr std::chrono::seconds kCollectTarget{1};
// 0.3 s as the single-precision value it was given in.
inline constexpr std::chrono::nanoseconds kEventInterval{300'000'012};

// The next frame, or the first of: cancellation (0x4103), the deadline (0x4101), the stream's end (0x4102); any
// other stream error comes back unchanged. A frame is handed to the recorder before it is returned.
asio::awaitable<PoseFrame> wait_pose_frame(PoseFrameSource& source, std::string_view pose, rt::TimePoint deadline,
                                           const rt::CancellationToken& cancel, const CollectionRecorder* recorder);

// A frame the calibration can use: five poses, every position and orientation finite.
bool is_usable_pose_frame(const core::schemas::EmfPoseArray& frame);

struct CollectionRequest {
  std::vector<const CalibrationPose*> poses;  // in collection order
  bool skip_constraints = false;
  bool mirror = false;  // a right hand
  FeedbackHook feedback;
  const CollectionRecorder* recorder = nullptr;
};

using CollectedFrames = std::map<std::string, std::vector<core::schemas::EmfPoseArray>, std::less<>>;

// Every pose in order; the first error ends the collection.
asio::awaitable<std::expected<CollectedFrames, SdkError>> collect_poses(PoseFrameSource& source,
                                                                        const rt::CancellationToken& cancel,
                                                                        CollectionRequest request);

// The collection with the stream's rate guard, which it owns: the rate is restored once the collection has ended,
// whichever way (an aborted collection leaves it to the guard's destructor).
asio::awaitable<std::expected<CollectedFrames, SdkError>> collect_poses_at_full_rate(PoseFrameSource& source,
                                                                                     const rt::CancellationToken& cancel,
                                                                                     CollectionRequest request,
                                                                                     EmfRateRestore restore);

}  // namespace zarn::sdk::calibrate
