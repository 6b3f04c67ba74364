#pragma once
// Orientation of one IMU from its gyroscope and accelerometer: a complementary filter that integrates the
// angular velocity and pulls roll and pitch towards the measured gravity direction (yaw is left to drift).
// Quaternions here are (x, y, z, w) in double precision, as the records carry them.

#include <array>
#include <cstdint>

#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kImuFusionTarget = "zarn_sdk::algorithms::imu_fusion";

using QuatXyzw = std::array<double, 4>;

// Hamilton product p ⊗ q.
QuatXyzw quat_mul_xyzw(const QuatXyzw& p, const QuatXyzw& q);
// The unit quaternion; identity with a WARN when the norm is below 1e-10.
QuatXyzw quat_normalize_xyzw(const QuatXyzw& q);
// The rotation matrix of a (w, x, y, z) quaternion, normalised first (identity at a norm of at most 1e-8),
// stored column by column.
std::array<float, 9> quat_wxyz_to_matrix_col_major(const std::array<float, 4>& wxyz);

class ImuComplementaryFilter {
 public:
  // alpha is the gyroscope's weight; outside [0, 1] it is clamped, with a WARN.
  explicit ImuComplementaryFilter(double alpha);

  // The orientation after this sample.
  QuatXyzw update(const core::schemas::ImuData& sample);

  double alpha() const { return alpha_; }
  bool initialized() const { return initialized_; }

 private:
  double alpha_;
  QuatXyzw q_{0, 0, 0, 1};
  std::uint64_t last_timestamp_us_ = 0;
  bool initialized_ = false;
};

// The sample with its orientation filled in and orientation_covariance[0] = 0; every other field unchanged.
core::schemas::ImuData fuse(ImuComplementaryFilter& filter, const core::schemas::ImuData& sample);

}  // namespace zarn::sdk::algorithms
