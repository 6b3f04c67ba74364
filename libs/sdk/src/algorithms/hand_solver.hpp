#pragma once
// The hand solver: the five EMF receiver poses of a glove frame into the hand's 21 joint angles, through gauge's IK
// API, with the named joint frames of the solution (the wrist, then four per finger) and the fingertip poses for
// the skeleton streams. A joint the IK leaves outside its URDF limits is warned about, at most once per 10 s per
// joint, and never clamped.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/gauge/api/solve_ik.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kHandSolverTarget = "zarn_sdk::algorithms::hand_solver";
inline constexpr std::size_t kHandJoints = 21;

struct MovableJoint {
  std::string name;
  bool has_limits = false;
  double lower = 0;
  double upper = 0;
};

struct NamedPose {
  std::string name;
  core::schemas::Pose pose;
};

struct HandSolveResult {
  core::schemas::HandJointAngles angles;
  std::vector<NamedPose> joint_frames;         // "wrist", then four per finger, thumb first
  std::vector<core::schemas::Pose> tip_poses;  // the last frame of each finger
};

struct HandSolver {
  std::unique_ptr<gauge::IkApiSolver> ik;
  std::vector<MovableJoint> joints;  // 21, chain order, thumb first
  std::vector<std::optional<rt::TimePoint>> warned;  // per joint: the last limit warning
  bool is_right = false;
  // Per finger: which of gauge's four landmarks is each of the finger's frames, in frame-name order.
  std::array<std::array<std::size_t, 4>, 5> landmark_of_frame{};
  std::shared_ptr<const rt::Clock> clock;
  bool settled = false;  // whether the first frame has been solved
  std::uint64_t last_timestamp_us = 0;  // device time of the frame solved last
};

// Internal errors: "hand_solver: IK construction failed: {}", "... failed to set parallel execution: {}",
// "... failed to parse URDF: {}", "... URDF missing expected joint '{}'", "... cycle detected while tracing joint
// '{}'", "... expected 21 movable URDF joints, got {}". The clock times the limit warnings (the system's when null).
std::expected<HandSolver, SdkError> hand_solver_build(std::string_view urdf, bool is_right,
                                                      std::shared_ptr<const rt::Clock> clock = nullptr);

// What hand_solver_build checks of the model before it builds the IK: that it parses and holds the five fingertip
// chains with their 21 movable joints. The same errors, without the cost of the IK.
std::expected<void, SdkError> hand_solver_check_urdf(std::string_view urdf);

// Internal errors: "hand_solver({side}): expected 5 EMF poses, got {}" before the IK runs, and a non-finite angle.
// The first frame, and a frame that follows the one before it by more than a few frames of device time, are
// solved until the IK has come to them: what the solution is depends on the frames' device times, not on how many
// frames a busy host passed over in between.
std::expected<HandSolveResult, SdkError> hand_solver_solve(HandSolver& solver,
                                                           const core::schemas::EmfPoseArray& poses);

// The frame names of each finger, in order.
const std::array<std::array<std::string_view, 4>, 5>& hand_frame_names();

}  // namespace zarn::sdk::algorithms
