#pragma once
// The small rigid-body maths of the mesh skinner, in single precision: quaternions (x, y, z, w), column-major
// 4 x 4 matrices, and the change between the hand skeleton's coordinates and the mesh's.

#include "algorithms/mesh_data.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {

// Normalised first; the identity for a zero quaternion.
std::array<float, 9> quat_to_matrix3(const Quatf& q);  // row-major
// p × q: q applied first, then p.
Quatf quat_mul(const Quatf& p, const Quatf& q);
// The rotation about d0 × d1 by the angle between the two unit vectors: the identity when they are parallel.
Quatf swing_between(const Vec3f& d0, const Vec3f& d1);

Mat4f rigid_matrix(const Quatf& rotation, const Vec3f& translation);
Mat4f mat_mul(const Mat4f& a, const Mat4f& b);
Vec3f transform_point(const Mat4f& m, const Vec3f& p);

// Skeleton ↔ mesh, the same map both ways: a left hand (x, y, -z), a right hand (-x, -y, -z).
Mat4f mesh_to_skeleton_matrix(Handedness side);
Vec3f skeleton_to_mesh(Handedness side, const Vec3f& p);
inline Vec3f mesh_to_skeleton(Handedness side, const Vec3f& p) { return skeleton_to_mesh(side, p); }

float dot(const Vec3f& a, const Vec3f& b);
Vec3f cross(const Vec3f& a, const Vec3f& b);
Vec3f sub(const Vec3f& a, const Vec3f& b);
float length(const Vec3f& a);

}  // namespace zarn::sdk::algorithms::mesh_skinning
