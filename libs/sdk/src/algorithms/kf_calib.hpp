#pragma once
// The IMU-mount calibration maths: from a short recording in which the wearer follows the protocol (hold still,
// flex and extend the finger, hold still, sweep the straight finger sideways toward the thumb first, hold still),
// the finger IMU's rotation in its distal segment; from the same recording and the EMF receiver orientations, the
// finger IMU's rotation into its receiver and, with the fingertips planted while the hand turns, the palm IMU's
// mounting in the transmitter frame. The calibration executor records, asks `imu_mount_progress` while it does,
// then runs one `imu_mount_run_job` per finger and for the palm on the blocking pool.
//
// Everything here is pure and blocking and takes no lock. Matrices are 3×3 row by row, as glove::ImuMountMatrix
// and the imu_mount.* parameters hold them; rotations act on column vectors. Angles are radians and rates rad/s
// inside; every field ending in _deg is in degrees.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kKfCalibTarget = "zarn_sdk::algorithms::kf_calib";

using MountVec3 = std::array<double, 3>;
using MountMat3 = std::array<double, 9>;  // row by row

// ---- numeric routines ----

// NaN for an empty list; the mean of the two middle values for an even count.
double median(std::span<const double> values);
// Linear interpolation between the ranks around p·(n − 1)/100; NaN for an empty list.
double percentile(std::span<const double> values, double p);
// Output i averages values[j − w + 1 ..= j] with j = i + ⌊(w − 1)/2⌋, cut at both ends but always divided by w.
std::vector<double> centred_moving_average(std::span<const double> values, std::size_t w);
// The rotation vector (axis times angle) of a rotation matrix.
MountVec3 rotation_log(const MountMat3& r);
// Rodrigues' formula on the normalised axis.
MountMat3 axis_angle_rotation(const MountVec3& axis, double angle);
// The matrix whose rows are n, m and n × m.
MountMat3 frame_from_axes(const MountVec3& n, const MountVec3& m);

struct WeightedAxis {
  MountVec3 axis{};          // signed toward the weighted majority of the directions
  double concentration = 0;  // |Σ ±w·u| / Σw: 1 when every direction agrees
  double cone_p90_deg = 90;  // the angle from the axis within which 90 % of the weight lies
};
// The principal axis of unit directions with weights ≥ 0 (the sign of each direction ignored).
WeightedAxis weighted_axis(std::span<const MountVec3> directions, std::span<const double> weights);

// ---- records ----

struct ImuMountSample {
  double t = 0;       // s, any origin
  MountVec3 gyro{};   // rad/s
  MountVec3 accel{};  // m/s²
};

struct ImuMotionPhase {
  std::size_t start = 0, end = 0;  // sample indices, end exclusive
  double sweep_deg = 0;
  bool operator==(const ImuMotionPhase&) const = default;
};

using ImuRestSegment = std::pair<std::size_t, std::size_t>;  // sample indices, end exclusive

struct ImuMountSegmentation {
  std::vector<MountVec3> gyro;    // bias-corrected
  std::vector<double> gyro_norm;  // its magnitude
  std::vector<bool> rest;
  std::vector<ImuRestSegment> rest_segments;
  std::vector<ImuMotionPhase> phases;
  double dt = 0;     // s
  MountVec3 bias{};  // rad/s
};

struct ImuMountProgress {
  std::vector<ImuMotionPhase> phases;
  std::size_t phase_count = 0;
  double swept_deg = 0;
  double trailing_rest_s = 0;
  double elapsed_s = 0;
};

struct FingerMountCalib {
  MountMat3 frame{};      // rows n, m, n × m in IMU coordinates
  MountMat3 r_dh_imu{};   // K·frame: rows −(n × m), −m, −n
  MountVec3 flex_axis{};  // n
  MountVec3 bone_axis{};  // the frame's second row after the gravity arbitration
  double swept_flex_deg = 0, swept_abd_deg = 0;
  double flex_concentration = 0, cone_flex_p90_deg = 0;
  double abd_concentration = 0, cone_abd_p90_deg = 0;
  double sep_deg = 0;         // between the flexion and abduction axes, 0..90
  double grav_y = 0;          // gravity along the abduction axis, signed by grav_up_sign, after arbitration
  double grav_norm = 0;       // m/s², over the leading rest
  double grav_roll_deg = 0;   // about n, between m and gravity projected normal to n
  std::uint64_t dropped = 0;  // abduction samples dropped for flexion stray
  double stray_max_deg = 0;
  MountVec3 gyro_bias_dps{};  // deg/s
  bool grav_flip = false, grav_weak = false;
};

// Per finger and EMF frame: the receiver's orientation in the transmitter frame.
struct EmfOrientationSample {
  std::array<double, 4> quat_xyzw{0, 0, 0, 1};
  double t = 0;           // s, the IMU samples' clock
  double confidence = 0;  // 0..1
};

struct RxMountCalib {
  MountMat3 r_rx_imu{};
  std::uint64_t rx_n = 0;       // accepted pairs
  std::uint64_t rx_n_kept = 0;  // pairs of the final fit
  double rx_sig21 = 0;
  double rx_res_p50_deg = 0, rx_res_p90_deg = 0;
  bool rx_collapsed_fallback = false;
};

struct PalmMountCalib {
  std::vector<std::uint64_t> used_per_finger;  // one per finger stream given
  MountMat3 rotation{};                        // the palm IMU in the transmitter frame (b_palm_planted)
  std::uint64_t n_pairs = 0, n_kept = 0;
  std::uint64_t cons_rej = 0;  // frames without a consensus of two fingers
  double sig21 = 0, sig31 = 0;
  double res_p50_deg = 0, res_p90_deg = 0;
  double swept_deg = 0;
};

// ---- errors ----

struct ImuMountMissingStream {
  std::string stream;  // "imu", "emf" or "palm imu"
  bool operator==(const ImuMountMissingStream&) const = default;
};
struct ImuMountMessage {
  std::string text;
  bool operator==(const ImuMountMessage&) const = default;
};
struct ImuMountInsufficient {
  std::string text;
  std::uint64_t required = 0, reached = 0;
  bool operator==(const ImuMountInsufficient&) const = default;
};
struct ImuMountDegenerate {
  double sig21 = 0;  // second over first singular value of the fit
  bool operator==(const ImuMountDegenerate&) const = default;
};
using ImuMountError = std::variant<ImuMountMissingStream, ImuMountMessage, ImuMountInsufficient, ImuMountDegenerate>;
// As the calibration executor reports a failed job.
std::string to_string(const ImuMountError& e);

// The message "non-finite or out-of-order {stream} sample at index {i}" for the first sample with a non-finite
// value or a time not after the one before; none when the stream is sound.
std::optional<ImuMountError> imu_mount_check_stream(std::span<const ImuMountSample> samples, std::string_view stream);
std::optional<ImuMountError> imu_mount_check_stream(std::span<const EmfOrientationSample> samples,
                                                    std::string_view stream);

// ---- finger fit ----

// Rest and motion of a recording (times in s, gyroscope in rad/s). Expects at least two samples with finite
// values and increasing times.
ImuMountSegmentation imu_mount_segment(std::span<const double> t, std::span<const MountVec3> gyro);
// The summary of a recording so far; empty for fewer than two samples or for samples the fits would refuse.
ImuMountProgress imu_mount_progress(std::span<const ImuMountSample> samples);
// grav_up_sign is +1 or −1, rho in [0, 1] (the caller validates both).
std::expected<FingerMountCalib, ImuMountError> imu_mount_calibrate_finger(std::span<const ImuMountSample> samples,
                                                                          double grav_up_sign, double rho);

// ---- EMF fits ----

struct KabschFit {
  MountMat3 r{};
  std::array<double, 3> sigma{};  // descending
};
// The rotation R maximising Σ w·aᵀ·R·b for the correlation M = Σ w·a·bᵀ.
KabschFit kabsch_rotation(const MountMat3& m);

struct RobustRotationFit {
  std::vector<std::size_t> inliers;  // of the final fit
  MountMat3 r{};
  std::array<double, 3> sigma{};
};
// Four weighted fits of R·b onto a, each after the first on the pairs within the previous fit's 75th percentile
// of residuals.
RobustRotationFit robust_rotation_fit(std::span<const MountVec3> a, std::span<const MountVec3> b,
                                      std::span<const double> w);

// The finger IMU's rotation into its EMF receiver, from the receiver's rate against the gyroscope.
std::expected<RxMountCalib, ImuMountError> imu_mount_calibrate_rx(std::span<const EmfOrientationSample> emf,
                                                                  std::span<const ImuMountSample> imu);
// The palm IMU in the transmitter frame, from planted fingertips (one stream per finger, the same frame sequence).
std::expected<PalmMountCalib, ImuMountError> imu_mount_calibrate_palm(
    std::span<const std::vector<EmfOrientationSample>> finger_streams, std::span<const ImuMountSample> imu);

// ---- jobs ----

struct ImuMountPalmJob {};
struct ImuMountFingerJob {
  std::size_t finger = 0;  // thumb, index, middle, ring, pinky
};
using ImuMountJobKind = std::variant<ImuMountPalmJob, ImuMountFingerJob>;

// One calibration of a recording; the jobs of one recording share it.
struct ImuMountJob {
  ImuMountJobKind kind;
  std::shared_ptr<const std::vector<ImuMountSample>> imu;                     // the job's own IMU
  std::shared_ptr<const std::vector<std::vector<EmfOrientationSample>>> emf;  // one stream per finger
  double grav_up_sign = 1;
  double rho = 0.4;
};

struct ImuMountFingerResult {
  FingerMountCalib finger;
  RxMountCalib rx;
};
using ImuMountJobResult = std::expected<std::variant<ImuMountFingerResult, PalmMountCalib>, ImuMountError>;

// A finger job fits the finger and then its receiver (none of the latter when the former fails); the palm job
// fits the index to pinky streams (the thumb's is not used).
ImuMountJobResult imu_mount_run_job(const ImuMountJob& job);

}  // namespace zarn::sdk::algorithms
