// The calibration's numeric routines, its errors and input checks, and the job routine. The fits live in
// kf_calib_finger.cpp and kf_calib_emf.cpp.
#include "algorithms/kf_calib.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "algorithms/kf_calib_eigen.hpp"

namespace zarn::sdk::algorithms {

using kf_calib_detail::Mat3;
using kf_calib_detail::to_array;
using kf_calib_detail::to_eigen;
using kf_calib_detail::Vec3;

// Small vector and statistics routines, the input check for recorded streams, and the job routine
// that ties the fits together. The EMF fits take percentile, rotation_log and the stream check
// from here. A job passes its recording to the palm fit, or first to the finger fit and then to
// the receiver fit, and returns the first error it meets. Nothing is kept between calls except two
// constant empty vectors. The statistics sort a copy, so the caller's order is untouched, and they
// need values free of NaN.
double median(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(values.begin(), values.end());
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rank is fractional: for four values and p = 75, r = 2.25, so the result is v[2] plus a
// quarter of the step to v[3]. At p = 100, k is the last index and k + 1 is cut back to it, which
// makes the step zero.
double percentile(std::span<const double> values, double p) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v(values.begin(), values.end());
  std::ranges::sort(v);
  const std::size_t n = v.size();
  const double r = p * static_cast<double>(n - 1) / 100.0;
  const auto k = static_cast<std::size_t>(std::clamp(std::floor(r), 0.0, static_cast<double>(n - 1)));
  return v[k] + (v[std::min(k + 1, n - 1)] - v[k]) * (r - static_cast<double>(k));
}

// Prefix sums make each output one subtraction, whatever the width. With w = 4, ahead is 1 and
// output i covers i − 2 to i + 1; with w = 3 the first output is (values[0] + values[1]) / 3, so
// the ends are pulled towards zero.
std::vector<double> centred_moving_average(std::span<const double> values, std::size_t w) {
  w = std::max<std::size_t>(w, 1);
  const std::size_t n = values.size();
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  std::vector<double> out(n);
  const std::size_t ahead = (w - 1) / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = i + ahead;
    // Compared before subtracting because the indices are unsigned and j + 1 − w would wrap near
    // the start.
    const std::size_t lo = j + 1 >= w ? j + 1 - w : 0;
    const std::size_t hi = std::min(n - 1, j);
    out[i] = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(w);
  }
  return out;
}

MountVec3 rotation_log(const MountMat3& r) {
  const Mat3 m = to_eigen(r);
  // Rounding can push the cosine slightly past ±1, where acos gives NaN, hence the clamp.
  const double theta = std::acos(std::clamp((m.trace() - 1) / 2, -1.0, 1.0));
  // 0.5 is the limit of θ / (2 sin θ) as θ goes to zero, and avoids 0/0 for the identity.
  const double f = theta < 1e-9 ? 0.5 : theta / (2 * std::sin(theta));
  return {(m(2, 1) - m(1, 2)) * f, (m(0, 2) - m(2, 0)) * f, (m(1, 0) - m(0, 1)) * f};
}

MountMat3 axis_angle_rotation(const MountVec3& axis, double angle) {
  const Vec3 a = to_eigen(axis);
  const double norm = a.norm();
  // The negated comparison also catches a NaN norm; both that and a zero axis give the identity.
  if (!(norm > 0)) return to_array(Mat3::Identity());
  const Vec3 u = a / norm;
  Mat3 k;
  k << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
  return to_array(Mat3(Mat3::Identity() + std::sin(angle) * k + (1 - std::cos(angle)) * k * k));
}

// The inputs are not normalised here, so the result is a rotation only when n and m are
// orthonormal.
MountMat3 frame_from_axes(const MountVec3& n, const MountVec3& m) {
  const Vec3 c = to_eigen(n).cross(to_eigen(m));
  return {n[0], n[1], n[2], m[0], m[1], m[2], c.x(), c.y(), c.z()};
}

WeightedAxis weighted_axis(std::span<const MountVec3> directions, std::span<const double> weights) {
  const std::size_t count = std::min(directions.size(), weights.size());
  double total = 0;
  Mat3 c = Mat3::Zero();
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 u = to_eigen(directions[i]);
    total += weights[i];
    // The outer product is the same for u and −u, which is what makes the eigenvector independent
    // of the directions' signs.
    c += weights[i] * u * u.transpose();
  }
  c /= std::max(total, 1e-12);
  const Eigen::SelfAdjointEigenSolver<Mat3> eig(c);
  const auto& values = eig.eigenvalues();
  int best = 0;
  for (int i = 1; i < 3; ++i) {
    if (values[i] > values[best]) best = i;
  }
  const Vec3 e = eig.eigenvectors().col(best);
  Vec3 s = Vec3::Zero();
  for (std::size_t i = 0; i < count; ++i) {
    const Vec3 u = to_eigen(directions[i]);
    // Each direction is flipped into e's half-space before summing, so that opposite ones add up:
    // u and −u with weight 1 give a sum of length 2 and a concentration of 1, not 0.
    s += (e.dot(u) >= 0 ? 1.0 : -1.0) * weights[i] * u;
  }
  WeightedAxis out;
  const Vec3 axis = s / std::max(s.norm(), 1e-12);
  out.axis = to_array(axis);
  out.concentration = s.norm() / std::max(total, 1e-12);
  // With no directions the axis is zero, the concentration 0 and the cone stays at 90;
  // angles.back() below needs at least one entry.
  if (count == 0) return out;
  std::vector<std::pair<double, double>> angles(count);  // (deg, weight)
  for (std::size_t i = 0; i < count; ++i) {
    const double dot = std::min(std::abs(to_eigen(directions[i]).dot(axis)), 1.0);
    angles[i] = {std::acos(dot) * kf_calib_detail::kRadToDeg, weights[i]};
  }
  std::ranges::sort(angles, {}, &std::pair<double, double>::first);
  out.cone_p90_deg = angles.back().first;
  double accumulated = 0;
  for (const auto& [angle, weight] : angles) {
    accumulated += weight;
    // For weights 6, 3.5 and 0.5 in order of angle, the running sum passes 9 at the second entry,
    // so the cone is the second angle and the light outlier does not widen it.
    if (accumulated >= 0.9 * total) {
      out.cone_p90_deg = angle;
      break;
    }
  }
  return out;
}

std::string to_string(const ImuMountError& e) {
  struct Visit {
    std::string operator()(const ImuMountMissingStream& v) const {
      return fmt::format("failed: empty input stream: {}", v.stream);
    }
    std::string operator()(const ImuMountMessage& v) const { return fmt::format("identification failed: {}", v.text); }
    std::string operator()(const ImuMountInsufficient& v) const {
      return fmt::format("identification failed: only {} valid sample pairs (need {}): {}", v.reached, v.required,
                         v.text);
    }
    std::string operator()(const ImuMountDegenerate& v) const {
      // The 0.15 in this text repeats kMinSig21 of kf_calib_emf.cpp; change the two together.
      return fmt::format(
          "identification failed: axis spread sigma2/sigma1={:.2f} (< 0.15), single-axis blind spot; add pitch, "
          "roll and twist motion",
          v.sig21);
    }
  };
  return std::visit(Visit{}, e);
}

namespace {

template <std::size_t N>
bool all_finite(const std::array<double, N>& a) {
  return std::ranges::all_of(a, [](double x) { return std::isfinite(x); });
}

bool sound(const ImuMountSample& s) { return std::isfinite(s.t) && all_finite(s.gyro) && all_finite(s.accel); }
bool sound(const EmfOrientationSample& s) {
  return std::isfinite(s.t) && std::isfinite(s.confidence) && all_finite(s.quat_xyzw);
}

// NaN cannot be sorted and a repeated time makes the sample period zero, so both are refused up front.
template <class Sample>
std::optional<ImuMountError> check_stream(std::span<const Sample> samples, std::string_view stream) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Equal times fail as well: times 1.0, 1.0 are reported at index 1. The first sample has no
    // predecessor and is checked for finite values only.
    if (!sound(samples[i]) || (i > 0 && !(samples[i].t > samples[i - 1].t))) {
      return ImuMountMessage{fmt::format("non-finite or out-of-order {} sample at index {}", stream, i)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImuMountError> imu_mount_check_stream(std::span<const ImuMountSample> samples, std::string_view stream) {
  return check_stream(samples, stream);
}

std::optional<ImuMountError> imu_mount_check_stream(std::span<const EmfOrientationSample> samples,
                                                    std::string_view stream) {
  return check_stream(samples, stream);
}

ImuMountJobResult imu_mount_run_job(const ImuMountJob& job) {
  // A null stream pointer is treated as an empty recording; the empty vectors are static so that
  // the references bound below stay valid.
  static const std::vector<ImuMountSample> kNoImu;
  static const std::vector<std::vector<EmfOrientationSample>> kNoEmf;
  const std::vector<ImuMountSample>& imu = job.imu ? *job.imu : kNoImu;
  const std::vector<std::vector<EmfOrientationSample>>& emf = job.emf ? *job.emf : kNoEmf;

  if (std::holds_alternative<ImuMountPalmJob>(job.kind)) {
    // The thumb is not planted with the others.
    const std::span<const std::vector<EmfOrientationSample>> streams(emf);
    // Both bounds are cut to the number of streams: five give indices 1 to 4, three give 1 and 2,
    // and none or one gives an empty span, which the palm fit reports as a missing "emf" stream.
    const std::size_t first = std::min<std::size_t>(1, streams.size());
    const std::size_t last = std::min<std::size_t>(5, streams.size());
    auto palm = imu_mount_calibrate_palm(streams.subspan(first, last - first), imu);
    if (!palm) return std::unexpected(std::move(palm.error()));
    return std::move(*palm);
  }
  const std::size_t finger = std::get<ImuMountFingerJob>(job.kind).finger;
  auto calib = imu_mount_calibrate_finger(imu, job.grav_up_sign, job.rho);
  if (!calib) return std::unexpected(std::move(calib.error()));
  // A finger index beyond the streams gives an empty one, so the job ends with the receiver fit's
  // missing "emf" error after the finger fit has succeeded.
  const std::span<const EmfOrientationSample> stream = finger < emf.size()
                                                           ? std::span<const EmfOrientationSample>(emf[finger])
                                                           : std::span<const EmfOrientationSample>();
  auto rx = imu_mount_calibrate_rx(stream, imu);
  if (!rx) return std::unexpected(std::move(rx.error()));
  return ImuMountFingerResult{std::move(*calib), std::move(*rx)};
}

}  // namespace zarn::sdk::algorithms
