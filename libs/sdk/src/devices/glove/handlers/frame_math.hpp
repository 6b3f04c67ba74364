#pragma once
// Single-precision quaternions in the order (w, x, y, z), as the frame-transform handlers compute with them, and
// their conversions from and to roll, pitch, yaw (rotation about z by yaw, then y by pitch, then x by roll).

#include <array>
#include <cmath>
#include <numbers>

namespace zarn::sdk::glove {

using QuatWxyz = std::array<float, 4>;
using Rpy = std::array<float, 3>;

inline QuatWxyz quat_mul(const QuatWxyz& p, const QuatWxyz& q) {
  const auto [pw, px, py, pz] = p;
  const auto [qw, qx, qy, qz] = q;
  return {pw * qw - px * qx - py * qy - pz * qz, pw * qx + px * qw + py * qz - pz * qy,
          pw * qy - px * qz + py * qw + pz * qx, pw * qz + px * qy - py * qx + pz * qw};
}

inline QuatWxyz quat_from_rpy(float roll, float pitch, float yaw) {
  const float cr = std::cos(roll / 2), sr = std::sin(roll / 2);
  const float cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
  const float cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
  return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
          cr * cp * sy - sr * sp * cy};
}

inline QuatWxyz quat_from_rpy_deg(float roll, float pitch, float yaw) {
  constexpr float k = std::numbers::pi_v<float> / 180.0f;
  return quat_from_rpy(roll * k, pitch * k, yaw * k);
}

inline Rpy quat_to_rpy(const QuatWxyz& q) {
  const auto [w, x, y, z] = q;
  const float roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  const float s = 2 * (w * y - x * z);
  const float pitch = std::abs(s) >= 1 ? std::copysign(std::numbers::pi_v<float> / 2, s) : std::asin(s);
  const float yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  return {roll, pitch, yaw};
}

}  // namespace zarn::sdk::glove
