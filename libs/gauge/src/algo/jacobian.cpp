/*
 * Computes how one finger's coil position and rotation change with the hand parameters and the
 * finger's angles, in closed form from a single forward kinematics pass. Entries are sparse and
 * carry the caller's indices; what has no entry has no effect.
 */
#include "zarn/gauge/algo/jacobian.hpp"

#include <Eigen/Geometry>

namespace zarn::gauge {

CoilJacobian coil_jacobian(const HandModel& model, std::size_t finger, std::span<const double> angles,
                           std::size_t param_offset, std::size_t angle_offset) {
  CoilJacobian out;
  out.fk = finger_fk_root(model, finger, angles);
  const FingerFk& fk = out.fk;
  const FingerModel& m = model.finger(finger);
  const std::size_t n = fk.joint_count;
  const Vec3& p = fk.frames[5].position;
  const Mat3& r_b = fk.frames[0].rotation;
  const Mat3& r_2 = fk.frames[2].rotation;
  const Mat3& r_3 = fk.frames[3].rotation;
  const Mat3& r_4 = fk.frames[4].rotation;

  // Root rotation about fixed axes, roll first: each angle turns about its axis as seen from the root.
  const Mat3 rz_root = rot_z(model.emf_tx_rpy.z());
  const Vec3 w_roll = rz_root * rot_y(model.emf_tx_rpy.y()) * Vec3::UnitX();
  const Vec3 w_pitch = rz_root * Vec3::UnitY();
  const Vec3 w_yaw = Vec3::UnitZ();
  // Turning the root swings the coil about the hand origin, so each rotation column is axis cross
  // lever. With no root rotation and a lever of (0, 0, -80), roll moves the coil along (0, 80, 0).
  const Vec3 lever = p - model.emf_tx_pos;

  SparseJacobian& dp = out.d_position;
  dp.push(0, Vec3::UnitX());
  dp.push(1, Vec3::UnitY());
  dp.push(2, Vec3::UnitZ());
  dp.push(3, w_roll.cross(lever));
  dp.push(4, w_pitch.cross(lever));
  dp.push(5, w_yaw.cross(lever));
  dp.push(param_offset + 0, r_b * Vec3::UnitX());
  dp.push(param_offset + 1, r_b * Vec3::UnitZ());
  // Bones extend along the negative z axis of their frame, hence the minus signs.
  dp.push(param_offset + 2, -(r_2 * Vec3::UnitZ()));
  dp.push(param_offset + 3, -(r_3 * Vec3::UnitZ()));
  dp.push(param_offset + 4, -(r_4 * Vec3::UnitZ()));
  dp.push(param_offset + 5, r_4 * Vec3::UnitX());
  dp.push(param_offset + 6, r_4 * Vec3::UnitY());
  dp.push(param_offset + 7, r_4 * Vec3::UnitZ());
  // The coil's own rotation, slots 8 to 10, gets no position entry because it turns the coil in
  // place.
  for (std::size_t j = 0; j < n; ++j) dp.push(angle_offset + j, fk.joint_axes[j].cross(p - fk.joint_points[j]));

  SparseJacobian& dr = out.d_rotation;
  for (std::size_t j = 0; j < n; ++j) dr.push(angle_offset + j, fk.joint_axes[j]);
  dr.push(3, w_roll);
  dr.push(4, w_pitch);
  dr.push(5, w_yaw);
  // The coil angles follow the same order as the root's, but start from frame 4: yaw turns about
  // its z, pitch after yaw, roll after both.
  const Mat3 rz_coil = r_4 * rot_z(m.emf_rx_rpy.z());
  dr.push(param_offset + 8, rz_coil * rot_y(m.emf_rx_rpy.y()) * Vec3::UnitX());
  dr.push(param_offset + 9, rz_coil * Vec3::UnitY());
  dr.push(param_offset + 10, r_4 * Vec3::UnitZ());
  return out;
}

}  // namespace zarn::gauge
