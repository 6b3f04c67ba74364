/*
 * Provides the quaternion, matrix and vector arithmetic for posing the mesh, all as pure functions
 * on small arrays. Rotations become 3 x 3 row-major matrices first and are then stored by column
 * in the 4 x 4 ones, so the two index orders must not be mixed.
 */
#include "algorithms/mesh_skinning/math_utils.hpp"

#include <cmath>
#include <limits>

namespace zarn::sdk::algorithms::mesh_skinning {

std::array<float, 9> quat_to_matrix3(const Quatf& quat) {
  const float n = std::sqrt(quat[0] * quat[0] + quat[1] * quat[1] + quat[2] * quat[2] + quat[3] * quat[3]);
  // The negated test also sends a NaN length to the identity.
  if (!(n > 0)) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float x = quat[0] / n, y = quat[1] / n, z = quat[2] / n, w = quat[3] / n;
  return {x * x + w * w - y * y - z * z, 2 * (x * y - z * w),           2 * (x * z + y * w),
          2 * (z * w + x * y),           y * y + w * w - x * x - z * z, 2 * (y * z - x * w),
          2 * (x * z - y * w),           2 * (x * w + y * z),           w * w - x * x - y * y + z * z};
}

Quatf quat_mul(const Quatf& p, const Quatf& q) {
  const auto [px, py, pz, pw] = p;
  const auto [qx, qy, qz, qw] = q;
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

Quatf swing_between(const Vec3f& d0, const Vec3f& d1) {
  const float c = dot(d0, d1);
  Vec3f axis = cross(d0, d1);
  const float n = length(axis);
  // Rounding can push the dot product of unit vectors slightly past 1, where acos would give NaN.
  if (n <= std::numeric_limits<float>::epsilon() || c >= 1) return {0, 0, 0, 1};
  const float half = std::acos(c) / 2;
  // Dividing by n normalises the axis within the same factor. From x to y, c is 0 and the half
  // angle 45 degrees, giving (0, 0, 0.707, 0.707).
  const float s = std::sin(half) / n;
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)};
}

Mat4f rigid_matrix(const Quatf& rotation, const Vec3f& t) {
  const auto r = quat_to_matrix3(rotation);
  // Transposes the row-major r into columns, with the translation last.
  return {r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, t[0], t[1], t[2], 1};
}

// Computes a · b, so b acts on a point first.
Mat4f mat_mul(const Mat4f& a, const Mat4f& b) {
  Mat4f out{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[4 * k + row] * b[4 * col + k];
      out[4 * col + row] = s;
    }
  }
  return out;
}

// Ignores the bottom row, so m must be affine.
Vec3f transform_point(const Mat4f& m, const Vec3f& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// Both matrices are diagonal with entries of ±1, hence their own inverses. Both also have
// determinant -1, so converting points reverses orientation.
Mat4f mesh_to_skeleton_matrix(Handedness side) {
  // The built-in right hand model is the left one mirrored across its y = 0 plane, while the right mesh is the
  // left one mirrored across x = 0: the two mirrors differ by a half turn about x.
  if (side == Handedness::Right) return {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
}

Vec3f skeleton_to_mesh(Handedness side, const Vec3f& p) { return transform_point(mesh_to_skeleton_matrix(side), p); }

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float length(const Vec3f& a) { return std::sqrt(dot(a, a)); }

}  // namespace zarn::sdk::algorithms::mesh_skinning
