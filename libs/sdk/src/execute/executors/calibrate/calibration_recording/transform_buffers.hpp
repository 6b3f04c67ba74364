#pragma once
// The device's transform messages as the capture tasks buffer them, and how a completed pose cuts its share out
// of them: the /tf messages of its window, and /tf_static as a snapshot of every static edge known at the window
// start followed by the static messages of the window.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::calibration_recording {

struct CapturedTransforms {
  std::uint64_t received_ns = 0;
  core::schemas::FrameTransforms transforms;
  std::string json;
};

struct StaticEdge {
  core::schemas::FrameTransform transform;
  std::uint64_t received_ns = 0;
};

struct TransformBuffers {
  std::deque<CapturedTransforms> tf;
  std::deque<CapturedTransforms> tf_static;
  // (parent_frame_id, child_frame_id) -> the edge's latest transform.
  std::map<std::pair<std::string, std::string>, StaticEdge> baseline;
};

// Each transform replaces its edge's entry, with the message's receive time.
void fold_into_static_baseline(TransformBuffers& buffers, const CapturedTransforms& message);

// Host receive times (ns since the UNIX epoch) of the EMF frames queued for full.mcap, by the frame's identity.
class EmfReceiveTimes {
 public:
  void record(const core::schemas::EmfPoseArray& frame, std::uint64_t received_ns);
  std::optional<std::uint64_t> find(const core::schemas::EmfPoseArray& frame) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> times_;
};

struct StepWindow {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

// [smallest, largest] receive time of the frames found; [now, now] when none is.
StepWindow step_window(std::span<const core::schemas::EmfPoseArray> frames, const EmfReceiveTimes& times,
                       std::uint64_t now_ns);

struct StepTransforms {
  std::vector<CapturedTransforms> tf;
  std::vector<CapturedTransforms> tf_static;  // the baseline snapshot first, when there is a baseline
};

// Takes the window's messages and drops from the queues everything up to its end (the static ones folded into
// the baseline). The caller holds the buffers' lock.
StepTransforms cut_step_transforms(TransformBuffers& buffers, StepWindow window);

// The texts of the transform checks a written step fails, pose name in each: no /tf, no /tf edges, no
// /tf_static baseline, an empty baseline, /tf children that no baseline edge is rooted at.
std::vector<std::string> step_transform_problems(std::string_view pose_name, std::span<const CapturedTransforms> tf,
                                                 std::span<const CapturedTransforms> tf_static,
                                                 std::uint64_t window_start_ns);

}  // namespace zarn::sdk::calibration_recording
