#pragma once
// Recording one guided pose of a glove's tactile calibration: the glove's tactile frames paired with the hand's
// joint angles nearest in device time for a fixed time, checked and written as one tactile bag. Blocking: the calibration executor
// calls it on a blocking thread; the two receiving tasks run on a two-thread runtime of the call's own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devices/zarn_glove/pairing.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::glove {

inline constexpr std::string_view kTactileCollectTarget = "zarn_sdk::tactile::collect";
inline constexpr std::uint32_t kMinAlignedFrames = 50;

struct CollectPhase {
  std::string name;  // "ready", "saving"
};
struct CollectProgressUpdate {
  float elapsed_s = 0;
  std::uint64_t frames = 0;
  std::uint64_t drop_no_pose = 0;
  std::uint64_t drop_stale = 0;
};
using CollectProgress = std::variant<CollectPhase, CollectProgressUpdate>;

struct CollectSummary {
  std::filesystem::path path;
  std::uint64_t tactile_frames = 0;
  std::uint64_t pose_frames = 0;
  std::uint64_t drop_no_pose = 0;
  std::uint64_t drop_stale = 0;
  std::uint64_t drop_dim = 0;
  std::uint32_t frames = 0;
  float drop_ratio = 0;
  float pressure_range = 0;
  bool pressure_flat = true;
  bool qpos_moving = false;
};

struct CollectRequest {
  std::string pose;
  std::uint32_t step = 0;
  float duration_s = 0;
  std::optional<std::filesystem::path> explicit_path;
  std::string user_id;
  std::function<void(const CollectProgress&)> progress = [](const CollectProgress&) {};
  std::function<bool()> cancelled = [] { return false; };
};

// "step{step}_{pose}.bag", every character of the pose other than an ASCII letter or digit made one '_'.
std::string tactile_bag_file_name(std::uint32_t step, std::string_view pose);
// An explicit path: absolute as is, relative joined to the calibration-data directory; a ".bag" path is the file,
// anything else a directory that receives the default name. Without one: the default name in that directory.
std::filesystem::path tactile_bag_path(const std::filesystem::path& data_dir, std::uint32_t step, std::string_view pose,
                                       const std::optional<std::filesystem::path>& explicit_path);

// Finds the bag path in the device's calibration-data directory and records the pose there; a failure of the
// recording is Internal "tactile collect: ...".
std::expected<CollectSummary, SdkError> collect_tactile_pose(const Device& device, const CollectRequest& request);

// ---- The recording's parts, for the tests that drive them with scripted streams ---------------------------------

// One stream of the recording: the next frame, a stream error's text, or none once the stream has ended (or the
// stop token has fired).
template <class T>
class CollectSource {
 public:
  virtual ~CollectSource() = default;
  virtual asio::awaitable<std::optional<std::expected<T, std::string>>> next(const rt::CancellationToken& stop) = 0;
};

// What the two tasks and the controlling thread share during one recording.
struct CollectState {
  rt::CancellationToken stop;
  std::mutex error_mu;
  std::optional<std::string> error;  // the first stream error

  std::atomic<std::uint64_t> tactile_frames{0}, pose_frames{0}, drop_no_pose{0}, drop_stale{0}, drop_dim{0};
  std::atomic<bool> warned_dim{false}, warned_order{false};

  // The pairing, under pair_mu: the recent poses in arrival order and the tactile frames still waiting for a pose
  // at or after their device time. Either stream may be delivered later than the other (a loaded host, the
  // solver behind the raw streams), so a frame takes the pose nearest in device time, not the latest to arrive.
  struct TimedPose {
    std::uint64_t us = 0;
    std::array<double, 20> qpos{};
  };
  struct WaitingFrame {
    std::uint64_t us = 0;
    std::vector<float> data;
  };
  std::mutex pair_mu;
  std::deque<TimedPose> poses;
  std::deque<WaitingFrame> waiting;

  std::atomic<std::int64_t> t0_us{0};
  std::atomic<bool> t0_set{false};
  std::uint64_t last_kept_us = 0;
  bool kept_any = false;

  std::mutex t_mu, qpos_mu, pressure_mu;
  std::vector<double> t, qpos;
  std::vector<float> pressure;

  std::uint64_t aligned() {
    std::lock_guard lock(t_mu);
    return t.size();
  }
  void fail(std::string text);
};

asio::awaitable<void> run_pose_task(CollectSource<core::schemas::HandJointAngles>& source, CollectState& state);
asio::awaitable<void> run_tactile_task(CollectSource<core::schemas::TactileFrame>& source, CollectState& state);
// Pairs the frames still waiting once no further pose will come (both tasks done): each with the nearest pose
// received, or counted as dropped.
void pair_waiting_frames(CollectState& state);

// The recording's end once both tasks are done: at least 50 aligned frames, the frame checks, the bag built,
// validated and written. The text of a failure carries its context.
std::expected<CollectSummary, std::string> finish_tactile_collect(CollectState& state, std::string_view pose,
                                                                  std::string_view hand_side,
                                                                  const std::filesystem::path& path,
                                                                  const std::function<void(const CollectProgress&)>& progress);

// The whole recording over two given streams (steps after reading the hand side).
std::expected<CollectSummary, std::string> run_tactile_collect(CollectSource<core::schemas::HandJointAngles>& poses,
                                                               CollectSource<core::schemas::TactileFrame>& tactile,
                                                               std::string_view pose, std::string_view hand_side,
                                                               float duration_s, const std::filesystem::path& path,
                                                               const std::function<void(const CollectProgress&)>& progress,
                                                               const std::function<bool()>& cancelled);

}  // namespace zarn::sdk::glove
