// The complementary filter's start, its time steps, its clamps and its pull towards gravity.
#include "algorithms/imu_fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace imu_fusion_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::ImuData;

ImuData sample(std::uint64_t t_us, std::array<double, 3> accel, std::array<double, 3> gyro = {}) {
  ImuData d;
  d.header.timestamp_us = t_us;
  d.linear_acceleration = {accel[0], accel[1], accel[2]};
  d.angular_velocity = {gyro[0], gyro[1], gyro[2]};
  return d;
}

void expect_quat(const QuatXyzw& got, const QuatXyzw& want, double tol = 1e-4) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}

// Roll and pitch of the world's up axis as the sensor sees it.
std::array<double, 2> tilt(const QuatXyzw& q) {
  const QuatXyzw v = quat_mul_xyzw(quat_mul_xyzw({-q[0], -q[1], -q[2], q[3]}, {0, 0, 1, 0}), q);
  return {std::atan2(v[1], v[2]), std::atan2(-v[0], std::hypot(v[1], v[2]))};
}

TEST(ImuComplementaryFilter, FirstSample) {
  const double h = std::sqrt(0.5);
  struct Case {
    std::string name;
    std::array<double, 3> accel;
    QuatXyzw want;
    bool warns;
  };
  const Case cases[] = {
      {"level", {0, 0, 9.81}, {0, 0, 0, 1}, false},
      {"rolled 90 degrees", {0, 9.81, 0}, {h, 0, 0, h}, false},
      {"pitched -90 degrees", {9.81, 0, 0}, {0, -h, 0, h}, false},
      {"zero acceleration", {0, 0, 0}, {0, 0, 0, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    ImuComplementaryFilter f(0.98);
    expect_quat(f.update(sample(1000, c.accel)), c.want);
    EXPECT_TRUE(f.initialized());
    EXPECT_EQ(cap.contains(log::Level::Warn, kImuFusionTarget,
                           "ImuComplementaryFilter: zero acceleration, returning identity"),
              c.warns);
    // Initialised even so: a later level sample is integrated, not taken as a new start.
    expect_quat(f.update(sample(1000, {0, 9.81, 0})), c.want);
  }
}

TEST(ImuComplementaryFilter, TimeSteps) {
  const std::array<double, 3> spin{0, 0, 0.1};  // rad/s about z: yaw only, which gravity leaves alone
  struct Case {
    std::string name;
    std::uint64_t second_us;
    bool moves;
  };
  const Case cases[] = {
      {"5 s exactly is integrated", 1'000'000 + 5'000'000, true},
      {"one microsecond more is not", 1'000'000 + 5'000'001, false},
      {"an equal stamp holds", 1'000'000, false},
      {"a backward stamp holds", 999'999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImuComplementaryFilter f(0.98);
    const QuatXyzw q0 = f.update(sample(1'000'000, {0, 0, 9.81}, spin));
    const QuatXyzw q1 = f.update(sample(c.second_us, {0, 0, 9.81}, spin));
    if (c.moves) {
      expect_quat(q1, {0, 0, std::sin(0.25), std::cos(0.25)}, 2e-2);  // about 0.5 rad of yaw
    } else {
      EXPECT_EQ(q1, q0);
    }
    // The next sample integrates from the new stamp whatever happened.
    const QuatXyzw q2 = f.update(sample(c.second_us + 10'000, {0, 0, 9.81}, spin));
    EXPECT_NE(q2, q1);
  }
}

TEST(ImuComplementaryFilter, AlphaIsClampedWithAWarning) {
  for (auto [alpha, want] : {std::pair{1.5, 1.0}, std::pair{-0.2, 0.0}}) {
    log::Capture cap;
    ImuComplementaryFilter f(alpha);
    EXPECT_EQ(f.alpha(), want);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kImuFusionTarget,
                             fmt::format("ImuComplementaryFilter: alpha={} out of range (0,1), clamped", alpha)));
  }
  // Clamped to 1: no accelerometer correction at all, so a tilted start stays as the gyroscope leaves it.
  ImuComplementaryFilter gyro_only(1.5);
  const QuatXyzw start = gyro_only.update(sample(0, {0, 9.81, 0}));
  for (int i = 1; i <= 100; ++i) expect_quat(gyro_only.update(sample(i * 10'000, {0, 0, 9.81})), start, 1e-12);
  log::Capture cap;
  ImuComplementaryFilter inside(0.0);
  EXPECT_TRUE(cap.records().empty());
}

TEST(ImuComplementaryFilter, GravityPullsRollAndPitchBackAgainstABias) {
  // Stationary and level, with a gyroscope bias of 0.02 rad/s about x and y and 0.01 about z, at 100 Hz.
  const std::array<double, 3> bias{0.02, -0.02, 0.01};
  ImuComplementaryFilter filtered(0.98), unfiltered(1.0);
  QuatXyzw qf{}, qu{};
  for (int i = 0; i <= 3000; ++i) {  // 30 s
    const auto s = sample(static_cast<std::uint64_t>(i) * 10'000, {0, 0, 9.81}, bias);
    qf = filtered.update(s);
    qu = unfiltered.update(s);
  }
  const auto [roll_f, pitch_f] = tilt(qf);
  const auto [roll_u, pitch_u] = tilt(qu);
  EXPECT_GT(std::abs(roll_u), 0.3);  // the bias alone tilts it by more than half a radian
  EXPECT_LT(std::abs(roll_f), 0.05);
  EXPECT_LT(std::abs(pitch_f), 0.05);
  EXPECT_GT(std::abs(pitch_u), 0.3);
  // Yaw has no reference: it drifts with the bias.
  const double yaw = 2 * std::atan2(qf[2], qf[3]);
  EXPECT_GT(std::abs(yaw), 0.2);
}

TEST(ImuComplementaryFilter, FuseKeepsEveryOtherField) {
  ImuData in = sample(123456, {0.1, 9.7, 0.3}, {0.01, 0.02, 0.03});
  in.header.seq = 77;
  in.header.frame_id = "l_index_imu_link";
  in.orientation = {9, 9, 9, 9};
  for (int i = 0; i < 9; ++i) {
    in.orientation_covariance[i] = -1 - i;
    in.angular_velocity_covariance[i] = 10 + i;
    in.linear_acceleration_covariance[i] = 20 + i;
  }
  ImuComplementaryFilter f(0.98);
  const ImuData out = fuse(f, in);
  ImuData want = in;
  want.orientation = out.orientation;
  want.orientation_covariance[0] = 0.0;
  EXPECT_EQ(out, want);
  const auto& q = out.orientation;
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
  EXPECT_GT(q.x, 0.5);  // the tilt of (0.1, 9.7, 0.3) is mostly roll
}

TEST(QuaternionHelpers, ProductNormaliseAndMatrix) {
  const double h = std::sqrt(0.5);
  // 90 degrees about x, then about y (in the rotated frame): the Hamilton product.
  expect_quat(quat_mul_xyzw({h, 0, 0, h}, {0, h, 0, h}), {0.5, 0.5, 0.5, 0.5}, 1e-12);
  expect_quat(quat_normalize_xyzw({0, 0, 3, 4}), {0, 0, 0.6, 0.8}, 1e-12);
  log::Capture cap;
  EXPECT_EQ(quat_normalize_xyzw({1e-11, 0, 0, 0}), (QuatXyzw{0, 0, 0, 1}));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kImuFusionTarget,
                           "ImuComplementaryFilter: quaternion near zero, returning identity"));

  // (w, x, y, z) of 90 degrees about z, not normalised: x goes to y. Column by column.
  const auto m = quat_wxyz_to_matrix_col_major({2 * static_cast<float>(h), 0, 0, 2 * static_cast<float>(h)});
  const std::array<float, 9> want{0, 1, 0, -1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 1e-6) << i;
  EXPECT_EQ(quat_wxyz_to_matrix_col_major({0, 0, 0, 1e-9f}), (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace imu_fusion_test
}  // namespace zarn::sdk::algorithms
