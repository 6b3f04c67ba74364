/*
 * Cuts buffered transform messages into the share of each completed pose and checks that share for
 * gaps. Static messages leave their queue by way of the baseline, which carries over from one cut
 * to the next. Because a cut consumes the queues up to the window's end, steps have to be cut in
 * time order. EmfReceiveTimes locks its own mutex, while the buffers rely on the caller's lock.
 */
#include "execute/executors/calibrate/calibration_recording/transform_buffers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

namespace zarn::sdk::calibration_recording {
namespace {

// Tests each message in turn, so the queue need not be sorted by time. The bound is inclusive:
// with times 10, 20 and 30 and an end of 20, the first two go to on_drop and 30 stays.
template <class Take>
void drop_until(std::deque<CapturedTransforms>& queue, std::uint64_t end_ns, Take&& on_drop) {
  std::deque<CapturedTransforms> kept;
  for (auto& message : queue) {
    if (message.received_ns <= end_ns) {
      on_drop(message);
    } else {
      kept.push_back(std::move(message));
    }
  }
  queue = std::move(kept);
}

// Builds one message holding all baseline edges, ordered by parent and then child name, and stamps
// it with the newest edge's time. The text is serialized afresh because the edges may come from
// several messages.
CapturedTransforms baseline_snapshot(const TransformBuffers& buffers) {
  CapturedTransforms snapshot;
  for (const auto& [edge, entry] : buffers.baseline) {
    snapshot.transforms.transforms.push_back(entry.transform);
    snapshot.received_ns = std::max(snapshot.received_ns, entry.received_ns);
  }
  snapshot.json = core::schemas::serialize_json(snapshot.transforms);
  return snapshot;
}

}  // namespace

void fold_into_static_baseline(TransformBuffers& buffers, const CapturedTransforms& message) {
  // The last fold wins even if its time is older, so messages have to be folded in receive order.
  for (const auto& transform : message.transforms.transforms) {
    buffers.baseline[{transform.parent_frame_id, transform.child_frame_id}] =
        StaticEdge{.transform = transform, .received_ns = message.received_ns};
  }
}

void EmfReceiveTimes::record(const core::schemas::EmfPoseArray& frame, std::uint64_t received_ns) {
  const std::lock_guard lock(mutex_);
  // A repeated pair of sequence number and timestamp overwrites the earlier time.
  times_[{frame.header.seq, frame.header.timestamp_us}] = received_ns;
}

std::optional<std::uint64_t> EmfReceiveTimes::find(const core::schemas::EmfPoseArray& frame) const {
  const std::lock_guard lock(mutex_);
  const auto it = times_.find({frame.header.seq, frame.header.timestamp_us});
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

StepWindow step_window(std::span<const core::schemas::EmfPoseArray> frames, const EmfReceiveTimes& times,
                       std::uint64_t now_ns) {
  std::optional<StepWindow> window;
  for (const auto& frame : frames) {
    const auto time = times.find(frame);
    if (!time) continue;
    if (!window) {
      window = StepWindow{*time, *time};
    } else {
      window->start_ns = std::min(window->start_ns, *time);
      window->end_ns = std::max(window->end_ns, *time);
    }
  }
  return window.value_or(StepWindow{now_ns, now_ns});
}

StepTransforms cut_step_transforms(TransformBuffers& buffers, StepWindow window) {
  StepTransforms step;
  for (const auto& message : buffers.tf) {
    if (message.received_ns >= window.start_ns && message.received_ns <= window.end_ns) step.tf.push_back(message);
  }
  drop_until(buffers.tf, window.end_ns, [](const CapturedTransforms&) {});

  // Static messages up to and including the start are folded before the snapshot, later ones after
  // it. For a window of 100 to 200, a message at 80 enters the snapshot, one at 120 follows it
  // separately and joins the baseline for later steps, and one at 250 stays queued.
  drop_until(buffers.tf_static, window.start_ns,
             [&](const CapturedTransforms& message) { fold_into_static_baseline(buffers, message); });
  if (!buffers.baseline.empty()) step.tf_static.push_back(baseline_snapshot(buffers));
  // Everything left is past the start: the window takes what it holds up to its end.
  drop_until(buffers.tf_static, window.end_ns, [&](const CapturedTransforms& message) {
    step.tf_static.push_back(message);
    fold_into_static_baseline(buffers, message);
  });
  return step;
}

std::vector<std::string> step_transform_problems(std::string_view pose_name, std::span<const CapturedTransforms> tf,
                                                 std::span<const CapturedTransforms> tf_static,
                                                 std::uint64_t window_start_ns) {
  std::vector<std::string> problems;
  std::set<std::string> children;
  for (const auto& message : tf) {
    for (const auto& transform : message.transforms.transforms) children.insert(transform.child_frame_id);
  }
  std::set<std::string> baseline_parents;
  bool baseline_has_edges = false;
  for (const auto& message : tf_static) {
    // An edge that arrives after the window start does not count as baseline, even though it is in
    // the step.
    if (message.received_ns > window_start_ns) continue;
    for (const auto& transform : message.transforms.transforms) {
      baseline_parents.insert(transform.parent_frame_id);
      baseline_has_edges = true;
    }
  }
  if (tf.empty()) {
    problems.push_back(fmt::format("calibration step {} has no /tf messages in its effective frame window", pose_name));
  } else if (children.empty()) {
    problems.push_back(fmt::format("calibration step {} has no transform edges in its /tf messages", pose_name));
  }
  if (tf_static.empty()) {
    problems.push_back(fmt::format("calibration step {} has no /tf_static baseline", pose_name));
  } else if (!baseline_has_edges) {
    problems.push_back(fmt::format("calibration step {} has no transform edges in its /tf_static baseline", pose_name));
  }
  std::vector<std::string> missing;
  // A /tf edge ending in frame a needs a baseline edge starting at a. With children a and c and
  // the single static edge a to b, only c is reported.
  for (const auto& child : children) {
    if (!baseline_parents.contains(child)) missing.push_back(child);
  }
  if (!missing.empty()) {
    problems.push_back(
        fmt::format("calibration step {} is missing /tf_static edges rooted at: {}", pose_name, fmt::join(missing, ", ")));
  }
  return problems;
}

}  // namespace zarn::sdk::calibration_recording
