#pragma once
// Quaternions in the order (w, x, y, z), in single or double precision, and their conversions from and to roll,
// pitch, yaw (rotation about z by yaw, then y by pitch, then x by roll), as the frame transforms compute them.

#include <array>
#include <cmath>
#include <numbers>

namespace zarn::sdk::algorithms {

template <class T>
using QuatWxyz = std::array<T, 4>;

// Hamilton product p ⊗ q.
template <class T>
QuatWxyz<T> quat_mul(const QuatWxyz<T>& p, const QuatWxyz<T>& q) {
  const auto [pw, px, py, pz] = p;
  const auto [qw, qx, qy, qz] = q;
  return {pw * qw - px * qx - py * qy - pz * qz, pw * qx + px * qw + py * qz - pz * qy,
          pw * qy - px * qz + py * qw + pz * qx, pw * qz + px * qy - py * qx + pz * qw};
}

template <class T>
QuatWxyz<T> quat_from_rpy(T roll, T pitch, T yaw) {
  const T cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const T cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const T cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
          cr * cp * sy - sr * sp * cy};
}

template <class T>
QuatWxyz<T> quat_from_rpy_deg(T roll, T pitch, T yaw) {
  constexpr T k = std::numbers::pi_v<T> / 180;
  return quat_from_rpy(roll * k, pitch * k, yaw * k);
}

// Roll, pitch, yaw; a pitch argument of magnitude 1 or more gives ±π/2.
template <class T>
std::array<T, 3> quat_to_rpy(const QuatWxyz<T>& q) {
  const auto [w, x, y, z] = q;
  const T roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  const T s = 2 * (w * y - x * z);
  const T pitch = std::abs(s) >= 1 ? std::copysign(std::numbers::pi_v<T> / 2, s) : std::asin(s);
  const T yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  return {roll, pitch, yaw};
}

}  // namespace zarn::sdk::algorithms
