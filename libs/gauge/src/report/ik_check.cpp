/*
 * Solves IK for each pose's observed fingertips and measures how closely the resulting angles
 * reproduce them. The solver takes the URDF text itself, while the evaluation reads a rerooted
 * copy through a temporary file. For a left hand the observations are mirrored before solving, and
 * the evaluation then uses the same mirrored observations. Failures are returned as text inside
 * the IkCheck, so a caller can show them in place of the results.
 */
#include <cmath>

#include "scalar_math.hpp"
#include "temp_file.hpp"
#include "zarn/gauge/api/solve_ik.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/gauge/report/report.hpp"

namespace zarn::gauge {
namespace {

// Reflects across the XZ plane. The rotation is multiplied on both sides because a single
// reflection would leave a determinant of -1; turns about x and z change sign and turns about y
// stay.
FingerObservation mirrored_observation(const FingerObservation& o) {
  const Mat3 m = Eigen::Vector3d(1, -1, 1).asDiagonal();
  return {Vec3(o.position.x(), -o.position.y(), o.position.z()), m * o.rotation * m};
}

// The usual trace method, taking the largest diagonal element when the trace is not positive.
FingertipTarget ik_target(const FingerObservation& o) {
  const Mat3& r = o.rotation;
  const double tr = r(0, 0) + r(1, 1) + r(2, 2);
  double w, x, y, z;
  // Each branch divides by four times the component it selects. The branch choice keeps s at 2 or
  // more for a proper rotation: a half turn about z has trace -1, takes the last branch with s = 4
  // and yields z = 1, w = 0.
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2.0;
    w = 0.25 * s, x = (r(2, 1) - r(1, 2)) / s, y = (r(0, 2) - r(2, 0)) / s, z = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2)) * 2.0;
    w = (r(2, 1) - r(1, 2)) / s, x = 0.25 * s, y = (r(0, 1) + r(1, 0)) / s, z = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    const double s = std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2)) * 2.0;
    w = (r(0, 2) - r(2, 0)) / s, x = (r(0, 1) + r(1, 0)) / s, y = 0.25 * s, z = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1)) * 2.0;
    w = (r(1, 0) - r(0, 1)) / s, x = (r(0, 2) + r(2, 0)) / s, y = (r(1, 2) + r(2, 1)) / s, z = 0.25 * s;
  }
  FingertipTarget t;
  // The scalar part goes last.
  t.quaternion = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
  // Millimetres to metres: 50 becomes 0.05.
  for (int i = 0; i < 3; ++i) t.position[i] = static_cast<float>(o.position[i] * 0.001);
  return t;
}

}  // namespace

IkCheck ik_cross_check(std::string_view urdf, const HandModel& optimized, std::span<const CalibPose> poses,
                       const CostSigmas& sigmas, const JointLimits& limits) {
  // Matched as exact text; anything else is handled as a right hand.
  const bool left = urdf.find("<robot name=\"left_hand\">") != std::string_view::npos;
  // A text that cannot be rerooted fails the solver too; the reroot is asked first so that its own
  // error is the one shown.
  auto tx = reroot_to_tx_base(urdf);
  if (!tx) return "reroot_to_tx_base 失败: " + tx.error().message();
  auto solver = IkApiSolver::from_urdf_str(urdf);
  if (!solver) return "IkApiSolver::from_urdf_str 失败: " + solver.error().message();

  // A copy, because the loop mirrors a left hand's observations in place and the evaluation below
  // needs the mirrored ones.
  std::vector<CalibPose> evaluated(poses.begin(), poses.end());
  std::vector<std::vector<double>> angles;
  std::vector<std::array<double, kFingerCount>> confidences;
  for (CalibPose& pose : evaluated) {
    // The same solver serves all poses, so it is reset before each one to keep a result from
    // leaning on the pose before it.
    for (QpIkSolver& s : solver->finger_solvers()) s.reset_all_fingers();
    if (left) {
      for (FingerObservation& o : pose.observations) o = mirrored_observation(o);
    }
    std::array<FingertipTarget, kFingerCount> targets;
    for (std::size_t f = 0; f < kFingerCount; ++f) targets[f] = ik_target(pose.observations[f]);
    const IkSolveOutput out = solver->solve(targets);
    angles.emplace_back(out.joint_angles.begin(), out.joint_angles.end());
    confidences.push_back(out.confidence);
  }

  // evaluate_poses takes a path, so the rerooted text has to pass through a file.
  auto file = TempUrdfFile::write(*tx);
  if (!file) return std::string(file.error().step_name()) + " 失败: " + file.error().reason;
  // The poses evaluated are those the IK saw: mirrored for a left hand, against mirrored limits.
  const JointLimits eval_limits = left ? mirror_joint_limits(limits) : limits;
  auto evaluations = evaluate_poses(file->path(), evaluated, angles, optimized, sigmas, eval_limits);
  if (!evaluations) return evaluations.error().message();

  std::vector<IkPoseBlock> blocks;
  for (std::size_t i = 0; i < evaluated.size(); ++i) {
    IkPoseBlock b;
    b.pose = evaluated[i].name;
    const PoseEvaluation& ev = (*evaluations)[i];
    double conf_sum = 0, pos_sum = 0, rot_sum = 0;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      IkFingerLine& line = b.fingers[f];
      line.finger = ev.fingers[f].finger;
      line.confidence = confidences[i][f];
      line.position_error_mm = ev.fingers[f].position_error_mm;
      line.rotation_error_deg = ev.fingers[f].rotation_error_deg;
      line.hyperextended = !ev.fingers[f].hyperextended.empty();
      for (double a : finger_angles(angles[i], f)) line.theta_deg.push_back(a * kRadToDeg);
      conf_sum += line.confidence;
      pos_sum += line.position_error_mm;
      rot_sum += line.rotation_error_deg;
      // Finger 0 seeds the minimum whatever the block held before. On a tie the earlier finger
      // stays: 0.9, 0.4, 0.4 names the second one.
      if (f == 0 || line.confidence < b.min_confidence) {
        b.min_confidence = line.confidence;
        b.min_finger = line.finger;
      }
    }
    b.mean_confidence = conf_sum / 5.0;
    b.mean_position_error_mm = pos_sum / 5.0;
    b.mean_rotation_error_deg = rot_sum / 5.0;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

}  // namespace zarn::gauge
