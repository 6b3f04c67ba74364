#pragma once
// Between the calibration records' row-major arrays and Eigen, for the calibration's own sources.

#include <Eigen/Core>
#include <numbers>

#include "algorithms/kf_calib.hpp"

namespace zarn::sdk::algorithms::kf_calib_detail {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

inline constexpr double kRadToDeg = 180.0 / std::numbers::pi;

inline Vec3 to_eigen(const MountVec3& v) { return {v[0], v[1], v[2]}; }
inline Mat3 to_eigen(const MountMat3& m) {
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(m.data());
}
// A 3-vector or a 3×3 matrix expression, evaluated.
template <class Derived>
auto to_array(const Eigen::MatrixBase<Derived>& e) {
  if constexpr (Derived::ColsAtCompileTime == 1) {
    const Vec3 v = e;
    return MountVec3{v.x(), v.y(), v.z()};
  } else {
    MountMat3 out;
    Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(out.data()) = e;
    return out;
  }
}

}  // namespace zarn::sdk::algorithms::kf_calib_detail
