#pragma once
// The online Kalman filter of one glove finger: an attitude filter per IMU (finger and palm), the finger IMU's
// rotation in the palm frame, and an unscented Kalman filter over a constant-acceleration model of the finger's
// abduction, MCP flexion and PIP flexion (the DIP is half the PIP), followed by joint-limit, coupling and
// split-rate projections and an optional at-rest gyroscope-bias calibration. The EMF fusion operations
// (online_kf_emf.cpp) share this state.
//
// Every matrix is fixed-size and lives inside the filter: a step allocates nothing. The filter has no lock; its
// owner keeps it behind one and writes the mountings, their flags, the scale factors and the mirror flag directly.
//
// Quaternions are (w, x, y, z) inside the attitude filters; only online_kf_planted_align takes (x, y, z, w).

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kOnlineKfTarget = "zarn_sdk::algorithms::online_kf";

using KfVec3 = Eigen::Vector3d;
using KfMat3 = Eigen::Matrix3d;
using KfVec9 = Eigen::Matrix<double, 9, 1>;
using KfMat9 = Eigen::Matrix<double, 9, 9>;
using KfVec8 = Eigen::Matrix<double, 8, 1>;
using KfMat8 = Eigen::Matrix<double, 8, 8>;
using KfMat98 = Eigen::Matrix<double, 9, 8>;
using KfWeights = Eigen::Matrix<double, 19, 1>;
using KfQuatWxyz = std::array<double, 4>;

struct OnlineKfConfig {
  double jerk_noise = 60.0;            // spectral density of the white jerk driving each angle
  double angle_sigma = 0.002;          // rad, the two measured angles
  double gyro_sigma = 0.01;            // rad/s, the measured relative angular velocity
  double accel_sigma = 1000.0;         // m/s², the measured linear acceleration
  double abduction_limit_deg = 95.0;
  double mcp_min_deg = -70.0;
  double mcp_max_deg = 100.0;
  double pip_min_deg = -10.0;
  double pip_max_deg = 115.0;
  double coupling_default = 0.982793723247329;     // atan(1.5): θp = 1.5·θm
  double coupling_tau = 1.0;                       // s
  double coupling_speed = 0.5;                     // rad/s of relative motion for full-rate adaptation
  double coupling_min = -0.3490658503988659;       // −20°
  double coupling_max = 1.3962634015954636;        // 80°
  double split_rate_limit = 0.0;                   // rad/s; 0 is off
  double angle_variance_cap = 0.0;                 // rad²; 0 is off
  double accel_noise_gain = 0.0;                   // 0 is off
  bool joint_limits = true;
  bool coupling = true;
  bool rest_gated_attitude = false;
  bool exact_attitude_integration = false;
  bool still_calibration = false;
};

// A gyroscope-integrating complementary filter with gravity correction and gyroscope-bias estimation.
struct ImuOrientationFilter {
  std::optional<KfVec3> prev_gyro;
  KfQuatWxyz q{1, 0, 0, 0};  // sensor to world, world z up
  KfVec3 bias = KfVec3::Zero();
  double kp = 2.5;
  double ki = 0.08;
  double gravity = 9.80665;
  double accel_tolerance = 0.15;  // relative
  double rest_time = 0;
  double rest_gyro_threshold = 0.05;
  double rest_accel_tolerance = 0.15;
  double rest_duration = 0.3;
  bool rest_gated = false;
  bool exact_integration = false;
};

// Turns q so that it takes the measured gravity direction onto world up; nothing for |a| ≤ 1e-6.
void imu_orientation_init(ImuOrientationFilter& f, const KfVec3& accel);
void imu_orientation_update(ImuOrientationFilter& f, const KfVec3& gyro, const KfVec3& accel, double dt);

// The rotation matrix of a (w, x, y, z) and of an (x, y, z, w) quaternion, divided by max(norm, 1e-12) first.
KfMat3 quat_wxyz_to_rotation(const KfQuatWxyz& q);
KfMat3 quat_xyzw_to_rotation(const std::array<double, 4>& q);

// ((t + π) mod 2π, plus 2π when negative) − π.
double kf_wrap(double t);
// Rz(q0)·Rx(90°)·Rz(q1 + q2 + q3): the distal segment in the palm frame.
KfMat3 kf_segment_rotation(double q0, double q1, double q2, double q3);
KfMat3 kf_rot_x(double t);
KfMat3 kf_rot_y(double t);
KfMat3 kf_rot_z(double t);
// Rotation vector to rotation.
KfMat3 kf_exp(const KfVec3& v);
// Axis and angle of a rotation: none when the angle is below 1e-6 or the axis has a norm below 1e-9.
std::optional<std::pair<KfVec3, double>> kf_axis_angle(const KfMat3& r);
// The rotation nearest to m, by the iterative extraction of Müller et al. started from `start`: it stops below a
// correction of 1e-12 rad or after 32 iterations, so it always ends.
KfMat3 kf_nearest_rotation(const KfMat3& m, const KfMat3& start);

struct ThumbGeometry {
  KfMat3 base = KfMat3::Identity();  // Rz(yaw)·Ry(pitch)·Rx(roll)
  double l0 = 0, l1 = 0, l2 = 0;     // m
  KfVec3 origin = KfVec3::Zero();    // m
};

struct OnlineFingerKf {
  // attitude
  ImuOrientationFilter finger;
  ImuOrientationFilter palm;
  bool finger_initialized = false;
  bool palm_initialized = false;
  // configuration
  OnlineKfConfig config;
  double dt = 0.002;
  double gravity = 9.80665;
  // UKF: x = (θa, θm, θp, their rates, their accelerations)
  KfVec9 x = KfVec9::Zero();
  KfMat9 p = KfMat9::Zero();
  KfMat9 f = KfMat9::Identity();
  KfMat9 q = KfMat9::Zero();
  KfMat8 r = KfMat8::Zero();
  KfWeights wm = KfWeights::Zero();
  KfWeights wc = KfWeights::Zero();
  double spread = 9.0;
  double accel_nis = 0;
  bool accel_rejected = false;
  // measurement geometry
  KfMat3 c_anchor = KfMat3::Identity();  // EMF anchor
  // The finger IMU in the distal segment frame: a segment-frame vector is this times the IMU-frame vector.
  KfMat3 r_dh_imu = (KfMat3() << 0, -1, 0, 0, 0, -1, 1, 0, 0).finished();
  bool mount_from_params = false;
  KfMat3 b_palm = KfMat3::Identity();  // kept for the owner; no step reads it
  KfMat3 b_palm_emf = KfMat3::Identity();
  KfMat3 b_palm_planted = KfMat3::Identity();
  KfMat3 r_rx_imu = KfMat3::Identity();
  bool has_b_palm_emf = false;
  bool has_b_palm_planted = false;
  bool has_r_rx_imu = false;
  KfMat3 r_align = KfMat3::Identity();
  bool aligned = false;
  KfMat3 planted_x = KfMat3::Identity();
  bool planted_initialized = false;
  double planted_count = 0;
  double yaw_offset = 0;
  double yaw_count = 0;
  bool yaw_ready = false;
  std::uint32_t reortho_counter = 0;
  // latest palm sample
  KfVec3 palm_gyro = KfVec3::Zero();
  KfVec3 palm_accel = KfVec3::Zero();
  double finger_gyro_norm = 0;
  // coupling
  double psi = 0.982793723247329;
  double psi_emf = 0.982793723247329;
  bool psi_emf_valid = false;
  // motion
  double rel_speed = 0;
  double still_time = 0;
  std::uint64_t update_count = 0;
  // still calibration
  KfVec3 still_gyro_sum = KfVec3::Zero();
  KfVec3 still_accel_sum = KfVec3::Zero();
  std::uint32_t still_count = 0;
  bool still_done = false;
  // EMF fusion
  bool emf_valid = false;  // set by the owner before each step
  // Cleared by the owner for a step whose unscented update a later sample of the same backlog makes: a host behind
  // its IMU stream still integrates every sample into the attitudes, whose angles the next update measures whole.
  bool imu_measure = true;
  bool emf_used = false;
  bool blending = false;
  double blend_progress = 0;
  double blend_min_step = 0.008726646259971648;  // 0.5°
  double blend_total = 0.5235987755982988;       // 30°
  KfMat3 blend_ref = KfMat3::Identity();
  double blend_accum = 0;
  double blend_abd_offset = 0;
  double blend_flex_offset = 0;
  bool capture_pending = false;
  ThumbGeometry thumb;
  bool has_thumb_geometry = false;
  bool mirror = false;
  std::optional<std::pair<KfMat3, KfMat3>> snapshot;  // (hand-frame estimate, palm attitude)
  std::uint32_t emf_calls = 0;
  // output scale factors: MCP flexion, abduction, PIP, DIP
  double s0 = -1.0, s1 = -1.0, s2 = -1.0, s3 = -1.0;
};

OnlineFingerKf online_kf_new(double dt);
OnlineFingerKf online_kf_with_config(const OnlineKfConfig& config, double dt);
// One finger-IMU step (m/s², rad/s, in the finger IMU's frame). A non-finite sample changes nothing.
void online_kf_update(OnlineFingerKf& kf, const std::array<double, 3>& accel, const std::array<double, 3>& gyro);
// One palm-IMU step. A non-finite sample changes nothing.
void online_kf_update_palm(OnlineFingerKf& kf, const std::array<double, 3>& accel,
                           const std::array<double, 3>& gyro);
// (θm·s0, θa·s1, θp·s2, (θp/2)·s3, 0).
std::array<double, 5> online_kf_joint_angles(const OnlineFingerKf& kf);
// A fresh filter from the stored configuration and dt that keeps only the mountings and their flags, the thumb
// geometry, the mirror flag, the scale factors and the blend's step and total.
void online_kf_reset(OnlineFingerKf& kf);
// The finger IMU in the palm frame, as the measurement uses it.
KfMat3 online_kf_relative_rotation(const OnlineFingerKf& kf);
// The unscented measurement step with z = (abduction, total flexion, relative angular velocity, acceleration);
// an impact's implausible acceleration residual is weighted away for that step (online_kf_ukf.cpp).
void online_kf_unscented_update(OnlineFingerKf& kf, const KfVec8& z);
// The eigenvectors (columns) and eigenvalues, ascending, of a symmetric m (online_kf_linalg.cpp).
void kf_symmetric_eigen(const KfMat9& m, KfMat9& vectors, KfVec9& values);
// m⁻¹ by full-pivot LU; none when m is not invertible.
std::optional<KfMat8> kf_inverse(const KfMat8& m);
// The gain pxz·s⁻¹ of a symmetric innovation covariance s: by Cholesky when s is positive definite (its usual case,
// a fraction of the LU's cost), else through kf_inverse; none when s is not invertible.
std::optional<KfMat98> kf_gain(const KfMat8& s, const KfMat98& pxz);

// ---- EMF fusion (online_kf_emf.cpp) ----

// The EMF angles in the owner's convention (MCP flexion, abduction, PIP, DIP); divided by the scale factors.
void online_kf_emf_update_finger(OnlineFingerKf& kf, double mcp, double abduction, double pip, double dip);
// The thumb tip (m) in the frame of the thumb geometry.
void online_kf_emf_update_thumb(OnlineFingerKf& kf, const std::array<double, 3>& tip);
// The filter's own convention: θa, θm, θp and the total flexion Φ.
void online_kf_emf_update(OnlineFingerKf& kf, double theta_a, double theta_m, double theta_p, double phi);
// A linear update of the three angle states; the measurements come multiplied by s1, s0, s2.
void online_kf_emf_angle_correction(OnlineFingerKf& kf, double theta_m_scaled, double theta_a_scaled,
                                    double theta_p_scaled, double sigma);
// The EMF receiver's orientation (x, y, z, w) and the EMF confidence.
void online_kf_planted_align(OnlineFingerKf& kf, const std::array<double, 4>& quat_xyzw, double confidence);
// X from this orientation when the filter has none yet, however fast the hand moves: until X is set the relative
// rotation is the finger's own attitude, and the first EMF anchor taken on that follows every turn of the palm for as
// long as the EMF then stays away. The owner calls it just before that anchor. Nothing without the planted mountings
// or the palm attitude, or for a non-finite orientation.
void online_kf_planted_init(OnlineFingerKf& kf, const std::array<double, 4>& quat_xyzw);
void online_kf_begin_blend(OnlineFingerKf& kf, double min_step, double total);
void online_kf_advance_blend(OnlineFingerKf& kf, double elapsed, double duration);
void online_kf_set_thumb_geometry(OnlineFingerKf& kf, const std::array<double, 3>& rpy, double l0, double l1,
                                  double l2, const std::array<double, 3>& origin);
std::optional<std::array<double, 3>> online_kf_thumb_tip(const OnlineFingerKf& kf);

struct ThumbIkAngles {
  double first = 0;   // about x at the base
  double second = 0;  // about y at the base
  double third = 0;   // β, the bend of the two distal links
};
// The analytic inverse kinematics of the three-link thumb for a tip v in the base frame.
ThumbIkAngles thumb_ik(const KfVec3& v, double l0, double l1, double l2);
// (θa, θm, θp) in the filter's convention; none without thumb geometry.
std::optional<std::array<double, 3>> thumb_angles_from_tip(const OnlineFingerKf& kf, const std::array<double, 3>& tip);

}  // namespace zarn::sdk::algorithms
