#pragma once
// Rotation vectors of rotation matrices and the pieces the IK step linearises with.

#include <utility>

#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::gauge {

// The axis-angle vector of a rotation, angle in [0, pi]; near pi the axis is taken from the
// column of R + I with the largest norm.
Vec3 rotation_log(const Mat3& r);

// The error vector e of a relative rotation E with log omega, and its angle theta. Away from pi
// e = -omega; near pi it is the log of E transposed (the sign of the axis is not defined there).
std::pair<Vec3, double> rotation_error_vector(const Mat3& e_rel, const Vec3& omega);

// The inverse of the left Jacobian of the rotation log at (e, theta).
Mat3 log_jacobian_inverse(const Vec3& e, double theta);

}  // namespace zarn::gauge
