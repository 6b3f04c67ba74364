#pragma once
// How well a calibrated hand fits the poses it was fitted to: each finger's coil frame from the
// URDF chains at the pose's angles against its observation, the joints bent past their lower
// limit, and per pose two RMS errors and a count of such joints.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zarn/gauge/algo/cost.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

struct FingerEvaluation {
  std::string finger;                        // "thumb", "index", ...
  std::vector<std::size_t> hyperextended;    // joint numbers within the finger
  double position_error_mm = 0.0;
  double rotation_error_deg = 0.0;
};

struct PoseEvaluation {
  std::string pose;
  std::array<FingerEvaluation, kFingerCount> fingers;
  double position_rms_mm = 0.0;
  double rotation_rms_deg = 0.0;
  std::size_t hyperext_count = 0;
};

// One pose with joint vector q (21 angles) on already loaded chains.
PoseEvaluation evaluate_pose(UrdfHandChains& chains, const CalibPose& pose, std::span<const double> q,
                             const HandModel& model, const CostSigmas& sigmas, const JointLimits& limits);

// Loads the tx-base URDF file and evaluates pose i with joint vector i. A file that does not load
// fails with "URDF load failed in evaluate_poses".
std::expected<std::vector<PoseEvaluation>, Error> evaluate_poses(const std::filesystem::path& urdf,
                                                                 std::span<const CalibPose> poses,
                                                                 std::span<const std::vector<double>> joint_vectors,
                                                                 const HandModel& model, const CostSigmas& sigmas,
                                                                 const JointLimits& limits);

}  // namespace zarn::gauge
