/*
 * Measures how far computed fingertip poses lie from the observed ones, per finger and per pose.
 * evaluate_poses loads the URDF chains once and lends them to evaluate_pose, which updates them in
 * place, so one set of chains must not serve two threads at once. The finger errors come from
 * those chains, while the RMS figures come from pose_cost on the HandModel; the two agree only as
 * far as both describe the same hand.
 */
#include "zarn/gauge/report/evaluation.hpp"

#include <cmath>
#include <Eigen/Geometry>

#include "contract.hpp"
#include "finger_names.hpp"
#include "scalar_math.hpp"
#include "zarn/gauge/algo/rotation.hpp"

namespace zarn::gauge {
namespace {

// Joints tested for hyperextension: the thumb's mcp and ip; a finger's mcp_flex, pip and dip.
std::span<const std::size_t> tested_joints(std::size_t finger) {
  // Indices into one finger's own angles. The arrays are static so that the returned span outlives
  // the call.
  static constexpr std::array<std::size_t, 2> kThumb = {3, 4};
  static constexpr std::array<std::size_t, 3> kFinger = {0, 2, 3};
  return finger == 0 ? std::span<const std::size_t>(kThumb) : std::span<const std::size_t>(kFinger);
}

}  // namespace

PoseEvaluation evaluate_pose(UrdfHandChains& chains, const CalibPose& pose, std::span<const double> q,
                             const HandModel& model, const CostSigmas& sigmas, const JointLimits& limits) {
  GAUGE_EXPECT(q.size() >= kHandAngles, "a pose's joint vector holds 21 angles");
  PoseEvaluation out;
  out.pose = pose.name;
  const auto ref = pose.theta_ref ? std::optional<std::span<const double>>(*pose.theta_ref) : std::nullopt;
  const PoseCost pc = pose_cost(model, pose.observations, q, ref, sigmas);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerEvaluation& fe = out.fingers[f];
    fe.finger = std::string(kFingerNames[f]);
    const auto angles = finger_angles(q, f);
    FingerChain& chain = chains.fingers[f];
    chain_fk(chain, angles);
    // The chain works in metres and the observations in millimetres: 0.05 becomes 50.
    const Vec3 p = chain.end_pose.translation * 1000.0;
    const Mat3 r = chain.end_pose.rotation.toRotationMatrix();
    fe.position_error_mm = (p - pose.observations[f].position).norm();
    // The relative rotation is the identity on a perfect match, and the length of its logarithm is
    // the remaining angle in radians.
    fe.rotation_error_deg = rotation_log(r.transpose() * pose.observations[f].rotation).norm() * kRadToDeg;
    for (std::size_t j : tested_joints(f)) {
      // An angle exactly at the lower limit does not count.
      if (angles[j] < limits.fingers[f].at(j).lower) fe.hyperextended.push_back(j);
    }
    out.hyperext_count += fe.hyperextended.size();
  }
  // pos_sum adds squared errors over five fingers: five errors of 2 mm give sqrt(20 / 5) = 2.
  out.position_rms_mm = std::sqrt(pc.pos_sum / 5.0);
  out.rotation_rms_deg = std::sqrt(pc.rot_sum / 5.0) * kRadToDeg;
  return out;
}

std::expected<std::vector<PoseEvaluation>, Error> evaluate_poses(const std::filesystem::path& urdf,
                                                                 std::span<const CalibPose> poses,
                                                                 std::span<const std::vector<double>> joint_vectors,
                                                                 const HandModel& model, const CostSigmas& sigmas,
                                                                 const JointLimits& limits) {
  auto chains = load_hand_chains(urdf);
  if (!chains) return std::unexpected(Error("URDF load failed in evaluate_poses", chains.error()));
  GAUGE_EXPECT(joint_vectors.size() >= poses.size(), "a joint vector for every pose");
  std::vector<PoseEvaluation> out;
  out.reserve(poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    out.push_back(evaluate_pose(*chains, poses[i], joint_vectors[i], model, sigmas, limits));
  }
  return out;
}

}  // namespace zarn::gauge
