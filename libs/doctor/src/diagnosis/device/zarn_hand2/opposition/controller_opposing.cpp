// The opposing state: stage 1 closes the task-point gap by least squares, stage 2 presses along the pressing axis
// with efforts from the Jacobian and position targets that hold the tangential offset of the stage's entry.
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <cmath>

#include "diagnosis/device/zarn_hand2/opposition/controller_internal.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/linalg.hpp"

namespace zarn::doctor::opposition {
namespace {

using TaskJacobian = Eigen::Matrix<double, 3, 8>;
using TaskVector = Eigen::Matrix<double, 8, 1>;

// Returns nothing for a vector that is not finite or too short to have a direction, which spares
// the callers a division by almost zero.
std::optional<Vec3> unit(const Vec3& v) {
  const double n = v.norm();
  if (!std::isfinite(n) || n <= 1e-9) return std::nullopt;
  return v / n;
}

// The joint-space direction of the pressing efforts per newton (J^T a), zero off the task joints: where the
// quality check expects the motor currents to rise.
JointValues effort_direction(const TaskJacobian& j, const Vec3& axis, const std::array<std::size_t, 8>& joints) {
  const TaskVector d = j.transpose() * axis;
  JointValues out{};
  for (std::size_t m = 0; m < 8; ++m) out[joints[m]] = d[static_cast<Eigen::Index>(m)];
  return out;
}

}  // namespace

// One fingertip's pad point and normal with their Jacobians. The columns are the eight task joints
// of the active finger, for the thumb's frame as well, so the two frames' Jacobians can be
// subtracted column by column.
struct OppositionController::Frame {
  Vec3 point;
  Vec3 normal;
  Vec3 origin;  // the distal body's
  TaskJacobian point_jacobian;
  TaskJacobian normal_jacobian;
};

// Reads the body poses of the model, so update_kinematics must have run for the current joints.
// The task point is rotated and shifted with its body, the normal only rotated.
OppositionController::Frame OppositionController::task_frame(std::size_t finger) const {
  const OppositionModelState& m = *model_;
  const std::size_t b = distal_body(finger);
  Frame out;
  out.origin = m.body_positions[b];
  out.point = out.origin + m.body_rotations[b] * frames_[finger].task_point;
  out.normal = m.body_rotations[b] * frames_[finger].pad_normal;
  const PointJacobians j = point_jacobian(m, b, out.point, out.normal);
  const auto joints = task_joints(*active_finger_);
  for (std::size_t c = 0; c < joints.size(); ++c) {
    out.point_jacobian.col(static_cast<Eigen::Index>(c)) = j.point.col(static_cast<Eigen::Index>(joints[c]));
    out.normal_jacobian.col(static_cast<Eigen::Index>(c)) = j.direction.col(static_cast<Eigen::Index>(joints[c]));
  }
  return out;
}

// Computes the gap and the pressing axis from the measured joints, then runs stage 1 or stage 2.
// It returns a log line on the tick that changes the stage and is called with the mutex held.
OppositionController::Line OppositionController::opposing_step(const JointSnapshot& joints, double dt,
                                                               JointTargets& out) {
  const std::size_t f = *active_finger_;  // opposing always has an active finger
  const auto tj = task_joints(f);
  const JointVector& measured = joints.positions;
  model_->q = measured;
  update_kinematics(*model_);
  const Frame t = task_frame(0);
  const Frame g = task_frame(f);
  distance_ = (t.point - g.point).norm();
  normal_dot_ = t.normal.dot(g.normal);

  // The pressing axis: valid when the pads face each other and the line between the distal bodies agrees.
  const std::optional<Vec3> u = unit(t.normal - g.normal);
  const std::optional<Vec3> s = unit(g.origin - t.origin);
  // NaN marks an undefined axis and makes axis_valid false below. When the pads face each other
  // exactly, the difference of the normals has length 2 and points along the thumb's normal.
  alignment_ = u && s ? u->dot(*s) : std::nan("");
  const bool axis_valid = std::isfinite(normal_dot_) && normal_dot_ <= config_.approach_normal_dot_threshold &&
                          std::isfinite(alignment_) && alignment_ >= config_.compression_axis_alignment_min;

  // Maps joint changes to the change of t.point - g.point, the gap that both stages work on.
  const TaskJacobian j = t.point_jacobian - g.point_jacobian;
  JointVector target = preparation_;
  JointVector efforts = JointVector::Zero();

  if (stage_ == OppositionStage::Approach) {
    const bool normal_row = config_.normal_opposition_weight > 0;
    // Three rows for the gap, eight for the pull to the reference posture, and row 11 for the
    // normals if their weight is not zero.
    const Eigen::Index rows = 3 + 8 + (normal_row ? 1 : 0);
    LinMatrix a = LinMatrix::Zero(rows, 8);
    LinVector b = LinVector::Zero(rows);
    // Rows are scaled by the root of the weight because least squares squares the residual.
    const double wp = std::sqrt(config_.position_weight);
    a.topRows(3) = wp * j;
    b.head(3) = -wp * (t.point - g.point);
    for (Eigen::Index m = 0; m < 8; ++m) {
      double w = config_.regularization_weight;
      if (m == 6) w *= config_.finger_pip_regularization_scale;
      if (m < 4) w *= config_.thumb_regularization_scale;
      // Comes on top of the thumb scale: a weight of 0.01 with scales 2 and 3 gives 0.06 for
      // column 2.
      if (m == 2) w *= config_.thumb_mcp_regularization_scale;
      const auto joint = static_cast<Eigen::Index>(tj[static_cast<std::size_t>(m)]);
      a(3 + m, m) = std::sqrt(w);
      b[3 + m] = std::sqrt(w) * (opposition_reference_[joint] - measured[joint]);
    }
    if (normal_row) {
      const double wn = std::sqrt(config_.normal_opposition_weight);
      // The linearized change of the normals' dot product, aimed at -1: at -0.8 the row asks for a
      // change of -0.2.
      a.row(11) = wn * (g.normal.transpose() * t.normal_jacobian + t.normal.transpose() * g.normal_jacobian);
      b[11] = -wn * (normal_dot_ + 1);
    }
    const LinVector dq = lstsq(a, b);
    max_stage1_velocity_ = dq.cwiseAbs().maxCoeff();
    for (std::size_t m = 0; m < 8; ++m) {
      const auto joint = static_cast<Eigen::Index>(tj[m]);
      // Adds to the last command, not to the measured joint. A blocked joint therefore lets the
      // command run ahead up to the lead limit, and that is what the contact test looks for.
      target[joint] = command_[joint] + config_.alpha * dq[static_cast<Eigen::Index>(m)];
    }
    // Must precede the contact test, since it sets lead_limited_ for this tick.
    out = advance_command(target, dt, &measured, efforts, nullptr);

    // Contact evidence: the command held at the lead limit close to the finger, while the joints stay put.
    bool contact_holds = false;
    if (!axis_valid || !lead_limited_ || distance_ > config_.contact_max_error_m) {
      contact_ = false;
    } else if (!contact_) {
      contact_reference_ = measured;
      contact_ = true;
      contact_holds = true;
    } else {
      bool moved = false;
      for (std::size_t joint : tj) {
        const auto i = static_cast<Eigen::Index>(joint);
        moved = moved || std::abs(measured[i] - contact_reference_[i]) > config_.contact_max_travel_rad;
      }
      // A joint that moved too far restarts the wait from the new pose: the timer falls to zero
      // below, but contact_ stays set.
      if (moved) contact_reference_ = measured;
      contact_holds = !moved;
    }
    const bool within = distance_ <= config_.approach_error_threshold_m[f];
    // Both timers count unbroken time; one tick without the condition puts them back to zero.
    approach_timer_ = axis_valid && within ? approach_timer_ + dt : 0.0;
    contact_timer_ = contact_holds ? contact_timer_ + dt : 0.0;

    const bool by_distance = axis_valid && within && approach_timer_ >= config_.approach_settle_time_s;
    const bool by_contact = contact_holds && contact_timer_ >= config_.contact_settle_time_s;
    if (by_distance || by_contact) {
      stage_ = OppositionStage::InternalForce;
      pressing_axis_ = s;  // either entry path implies a valid axis
      // The gap and posture at this moment become what stage 2 holds. This tick still sends the
      // stage 1 targets with zero efforts.
      stage2_offset_ = t.point - g.point;
      stage2_posture_ = measured;
      task_frame_mode_ = config_.task_frame_mode ? 2 : 0;
      entry_metrics_ = {distance_, normal_dot_, alignment_};
      expected_direction_ = effort_direction(j, *s, tj);
      return fmt::format("逐指对指：{}{}，误差 {:.1f} mm，进入阶段 2 Jacobian 内力", finger_name(f),
                         by_distance ? "距离达标" : "实测已顶住", distance_ * 1000);
    }
    return std::nullopt;
  }

  // Stage 2: the stored axis follows new valid axes through a first-order filter.
  if (axis_valid && s) {
    Vec3 fresh = *s;
    if (pressing_axis_) {
      // Flips an opposite axis first, since blending it with the stored one could cancel both.
      if (fresh.dot(*pressing_axis_) < 0) fresh = -fresh;
      // With dt 0.02 s and a filter time of 0.1 s the new axis gets a weight of 0.2; the cap
      // prevents overshoot when dt exceeds the filter time.
      const double k = std::min(dt / config_.pressing_axis_filter_time_s, 1.0);
      if (const auto blended = unit((1 - k) * *pressing_axis_ + k * fresh)) pressing_axis_ = *blended;
    } else {
      pressing_axis_ = fresh;
    }
  }
  // Without the force command the task joints' targets stay at the measured pose, and the efforts
  // alone do the pressing.
  for (std::size_t joint : tj) target[static_cast<Eigen::Index>(joint)] = measured[static_cast<Eigen::Index>(joint)];
  if (pressing_axis_) {
    const Vec3& ax = *pressing_axis_;
    if (config_.internal_force_command) {
      const Vec3 rel = t.point - g.point;
      // Removes the part along the pressing axis, so the position correction holds the tangential
      // offset and doesn't work against the force.
      const Vec3 e = (Mat3::Identity() - ax * ax.transpose()) * (stage2_offset_ - rel);
      const LinMatrix jl = j;
      const LinMatrix jp = pinv(jl, config_.task_pseudoinverse_rcond);
      TaskVector posture;
      for (std::size_t m = 0; m < 8; ++m) {
        const auto joint = static_cast<Eigen::Index>(tj[m]);
        posture[static_cast<Eigen::Index>(m)] = config_.posture_position_gain * (stage2_posture_[joint] - measured[joint]);
      }
      // The posture pull is projected into the null space of the gap Jacobian, so it moves the
      // joints without disturbing the gap, up to the directions that the pseudoinverse cuts off.
      const TaskVector dq = jp * (config_.tangential_position_gain * e) +
                            (Eigen::Matrix<double, 8, 8>::Identity() - jp * j) * posture;
      for (std::size_t m = 0; m < 8; ++m) {
        const auto joint = static_cast<Eigen::Index>(tj[m]);
        const double limit = config_.pressing_position_offset_limit_rad;
        // With alpha 0.5, dq 0.1 and a limit of 0.02, the step of 0.05 is cut to 0.02 from the
        // measured joint.
        target[joint] = measured[joint] + std::clamp(config_.alpha * dq[static_cast<Eigen::Index>(m)], -limit, limit);
      }
    }
    const JointValues direction = effort_direction(j, ax, tj);
    for (std::size_t joint : tj) {
      if (config_.internal_force_n > 0) {
        // At 5 N a direction value of 0.03 gives 0.15, while 0.3 would give 1.5 and is cut to 1.
        // Clamping joint by joint can change the ratio between the efforts.
        efforts[static_cast<Eigen::Index>(joint)] = std::clamp(direction[joint] * config_.internal_force_n, -1.0, 1.0);
      }
    }
    // Stored per newton, before scaling and clamping, and so also valid at zero force.
    expected_direction_ = direction;
  }
  out = advance_command(target, dt, &measured, efforts, nullptr);
  // Measured after the speed and lead limits, so it shows the offset really commanded in this
  // tick.
  max_command_change_ = 0;
  for (std::size_t joint : tj) {
    const auto i = static_cast<Eigen::Index>(joint);
    max_command_change_ = std::max(max_command_change_, std::abs(command_[i] - measured[i]));
  }
  return std::nullopt;
}

}  // namespace zarn::doctor::opposition
