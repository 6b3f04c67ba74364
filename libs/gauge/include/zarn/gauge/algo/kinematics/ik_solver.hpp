#pragma once
// Differential IK of one finger: each iteration linearises the finger's forward kinematics and
// solves a small bound-constrained QP for the joint step (damped least squares with a pull towards
// the rest pose that fades as the target is met, temporal smoothing, joint-limit and velocity
// bounds), accepted through a short backtracking line search. A solver keeps every finger's angles
// between calls, so each solve starts from the last one. Two solvers share the algorithm and differ
// in their kinematics: the URDF finger chains (metres) and the hand model (millimetres).

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

struct QpIkConfig {
  double position_cost = 0.3;                  // per millimetre
  double orientation_cost = 5.729577951308232;  // per radian
  double gain = 0.5;                           // fraction of the error a step aims to remove
  double lm_damping = 0.0001;                  // times the squared weighted error
  double global_damping = 1e-6;
  double dt = 0.008333333333333333;            // seconds, for the velocity bound
  double v_max = 3.141592653589793;            // radians per second
  double config_limit_gain = 0.5;              // fraction of the distance to a limit per step
  double rest_pose_weight = 1.0;
  double rest_pose_weight_thumb_scale = 0.01;
  double temporal_smooth_weight = 20.0;
};

// The first field out of its range, as "QpIkConfig: <field> must be ... (got <value>)".
std::expected<void, Error> validate_qp_ik_config(const QpIkConfig& config);

// Rotation targets are nine numbers, the matrix row by row.
using RowMajorRotation = std::array<double, 9>;

struct FingerIkResult {
  std::vector<double> angles;
  double position_error = 0.0;  // metres
  double rotation_error = 0.0;  // radians
};

// The QP of one step: minimise 1/2 x'Hx + g'x within lower <= x <= upper over the first n (<= 5)
// variables, by a primal active-set method. The rest of x is zero.
using QpMatrix = Eigen::Matrix<double, 5, 5, Eigen::RowMajor>;
using QpVector = Eigen::Matrix<double, 5, 1>;
QpVector qp_ik_step(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& lower,
                    const QpVector& upper);

// What both solvers keep per finger, and the step algorithm over a kinematics.
class IkSolverState {
 public:
  [[nodiscard]] std::span<const double> angles(std::size_t finger) const { return fingers_.at(finger).current; }
  [[nodiscard]] std::span<const double> previous_angles(std::size_t finger) const { return fingers_.at(finger).previous; }
  [[nodiscard]] std::span<const double> rest(std::size_t finger) const { return fingers_.at(finger).rest; }
  [[nodiscard]] const JointLimits& limits() const { return limits_; }
  [[nodiscard]] const QpIkConfig& config() const { return config_; }
  [[nodiscard]] double length_unit() const { return length_unit_; }  // metres per model unit
  [[nodiscard]] double input_scale() const { return input_scale_; }  // model units per metre

 protected:
  struct Finger {
    std::vector<double> current, previous, rest;
  };

  IkSolverState(const JointLimits& limits, const QpIkConfig& config, double length_unit, double input_scale,
                const std::array<std::size_t, kFingerCount>& joint_counts);

  void reset(std::size_t finger);
  template <class Kinematics>
  FingerIkResult solve(Kinematics& kinematics, std::size_t finger, const Vec3& target_pos,
                       const RowMajorRotation& target_rot, std::size_t max_iterations, double v_limit);

  std::array<Finger, kFingerCount> fingers_;
  JointLimits limits_;
  QpIkConfig config_;
  double length_unit_;
  double input_scale_;
};

// IK over the finger chains of a tx-base URDF description (metres).
class QpIkSolver : public IkSolverState {
 public:
  static std::expected<QpIkSolver, Error> from_urdf(const std::filesystem::path& path, const JointLimits& limits,
                                                    const QpIkConfig& config);

  // Solves finger f towards the target (root frame) with `v_limit` in place of v_max.
  FingerIkResult ik_solve(std::size_t finger, const Vec3& target_pos, const RowMajorRotation& target_rot,
                          std::size_t max_iterations, double v_limit);
  // ik_solve, then up to two retries from the same start with a faster velocity limit while the
  // position error stays above `threshold` (metres); the best result is kept as the finger's angles.
  FingerIkResult robust_finger_solve(std::size_t finger, const Vec3& target_pos, const RowMajorRotation& target_rot,
                                     std::size_t first_iterations, double threshold);
  // Sets both the current and the previous angles.
  void set_finger_angles(std::size_t finger, std::span<const double> angles);
  void reset_all_fingers();

  [[nodiscard]] const UrdfHandChains& chains() const { return chains_; }

 private:
  QpIkSolver(UrdfHandChains chains, const JointLimits& limits, const QpIkConfig& config);

  UrdfHandChains chains_;
};

// IK over the hand model's forward kinematics (millimetres).
class HandModelIkSolver : public IkSolverState {
 public:
  static std::expected<HandModelIkSolver, Error> create(const HandModel& model, const JointLimits& limits,
                                                        const QpIkConfig& config);

  FingerIkResult ik_solve(std::size_t finger, const Vec3& target_pos, const RowMajorRotation& target_rot,
                          std::size_t max_iterations);
  void reset_finger(std::size_t finger);

 private:
  HandModelIkSolver(const HandModel& model, const JointLimits& limits, const QpIkConfig& config);

  HandModelFk fk_;
};

}  // namespace zarn::gauge
