// The EMF fits: the EMF tracker's angular velocities against the IMUs', paired frame by frame and matched by
// weighted orthogonal Procrustes (Kabsch) fits, trimmed to the best-matching pairs.
#include <fmt/format.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "algorithms/kf_calib.hpp"
#include "algorithms/kf_calib_eigen.hpp"

namespace zarn::sdk::algorithms {

using kf_calib_detail::kRadToDeg;
using kf_calib_detail::Mat3;
using kf_calib_detail::to_array;
using kf_calib_detail::to_eigen;
using kf_calib_detail::Vec3;

namespace {

// Finds the fixed rotation between an IMU and the EMF tracking by comparing angular velocities.
// Successive EMF orientations are differenced into a rate, the IMU's bias-corrected gyroscope is
// averaged over the same interval, and add_pair keeps the two directions when both rates are fast
// and similar in size. The gathered pairs go through robust_rotation_fit, which alternates Kabsch
// fits with trimming. The receiver fit and the palm fit share this path but differ in the frame of
// the EMF rate, and the palm fit first asks for agreement between fingers. Streams must pass the
// stream check before ImuRates is built, since its lookup relies on increasing times.
constexpr double kMinConfidence = 0.85;
constexpr double kMinRate = 0.8;  // rad/s, on both sides of a pair
// Motion about a single axis leaves the turn around that axis undetermined, and the second
// singular value then falls towards zero relative to the first.
constexpr double kMinSig21 = 0.15;
constexpr std::uint64_t kMinPairs = 300;

// Three parallel lists, one entry per accepted interval: unit directions in a and b, and in w the
// slower of the two rates, so that faster motion counts for more.
struct Pairs {
  std::vector<MountVec3> a, b;  // EMF, IMU
  std::vector<double> w;
};

Mat3 correlation(const Pairs& p, std::span<const std::size_t> use) {
  Mat3 m = Mat3::Zero();
  for (std::size_t i : use) m += p.w[i] * to_eigen(p.a[i]) * to_eigen(p.b[i]).transpose();
  return m;
}

// The angle between a and R·b for each index, in the order of use; robust_rotation_fit depends on
// that order to match residuals to pairs.
std::vector<double> residuals_rad(const Pairs& p, std::span<const std::size_t> use, const Mat3& r) {
  std::vector<double> out;
  out.reserve(use.size());
  for (std::size_t i : use)
    out.push_back(std::acos(std::clamp((r * to_eigen(p.b[i])).dot(to_eigen(p.a[i])), -1.0, 1.0)));
  return out;
}

std::vector<double> degrees(std::vector<double> v) {
  for (double& x : v) x *= kRadToDeg;
  return v;
}

std::vector<std::size_t> all_indices(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

Mat3 rotation_of(const EmfOrientationSample& s) {
  const auto& q = s.quat_xyzw;
  // Eigen's constructor takes w first, while the sample stores it last.
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix();
}

// The IMU's bias-corrected gyroscope, by time.
class ImuRates {
 public:
  // The bias is the mean gyroscope reading over the first bias_window_s seconds, so the IMU has to
  // be still at the start of the recording; a turn there would be subtracted from every later
  // rate.
  ImuRates(std::span<const ImuMountSample> imu, double bias_window_s) {
    Vec3 sum = Vec3::Zero();
    std::size_t count = 0;
    for (const ImuMountSample& s : imu) {
      times_.push_back(s.t);
      if (s.t - imu.front().t < bias_window_s) {
        sum += to_eigen(s.gyro);
        ++count;
      }
    }
    const Vec3 bias = sum / static_cast<double>(std::max<std::size_t>(count, 1));
    for (const ImuMountSample& s : imu) gyro_.push_back(to_eigen(s.gyro) - bias);
  }

  // The mean over t0 ≤ t < t1, when at least two samples lie there.
  std::optional<Vec3> mean(double t0, double t1) const {
    const auto first = std::lower_bound(times_.begin(), times_.end(), t0);
    Vec3 sum = Vec3::Zero();
    std::size_t count = 0;
    for (auto it = first; it != times_.end() && *it < t1; ++it) {
      sum += gyro_[static_cast<std::size_t>(it - times_.begin())];
      ++count;
    }
    if (count < 2) return std::nullopt;
    return sum / static_cast<double>(count);
  }

 private:
  std::vector<double> times_;
  std::vector<Vec3> gyro_;
};

// Across a gap, for example 0.06 s after lost frames, one difference no longer stands for the
// rate, and a very short step would magnify orientation noise when divided by dt.
bool frame_step_ok(double dt) { return dt > 0.004 && dt < 0.05; }

// Both rates fast enough and of about the same size; the pair then adds its two directions.
bool add_pair(Pairs& p, const Vec3& emf, const Vec3& imu) {
  const double e = emf.norm(), i = imu.norm();
  // A fixed mounting rotation does not change a rate's size, so the two must agree whatever the
  // mounting is. Rates 2.0 and 2.2 pass (0.2 against 0.264), while 1.0 and 1.2 fail (0.2 against
  // the floor of 0.15). The negated form also refuses NaN.
  if (!(e >= kMinRate && i >= kMinRate && std::abs(e - i) <= std::max(0.15, 0.12 * std::max(e, i)))) return false;
  p.a.push_back(to_array(emf / e));
  p.b.push_back(to_array(imu / i));
  p.w.push_back(std::min(e, i));
  return true;
}

// Returns the first fault found; its index counts within that finger's stream, and the message
// does not name the finger.
std::optional<ImuMountError> check_emf_streams(std::span<const std::vector<EmfOrientationSample>> streams) {
  for (const auto& s : streams) {
    if (auto bad = imu_mount_check_stream(s, "emf")) return bad;
  }
  return std::nullopt;
}

}  // namespace

KabschFit kabsch_rotation(const MountMat3& m) {
  const Eigen::JacobiSVD<Mat3> svd(to_eigen(m), Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Vec3 s = svd.singularValues();
  std::array<int, 3> order{0, 1, 2};
  // The correction by d below acts on the third column, which therefore has to belong to the
  // smallest singular value.
  std::ranges::stable_sort(order, [&](int x, int y) { return s[x] > s[y]; });
  Mat3 u, v;
  KabschFit fit;
  for (int k = 0; k < 3; ++k) {
    u.col(k) = svd.matrixU().col(order[k]);
    v.col(k) = svd.matrixV().col(order[k]);
    fit.sigma[k] = s[order[k]];
  }
  // Without this sign the best orthogonal matrix could be a reflection; flipping the weakest
  // direction gives a proper rotation at the least cost to the fit.
  const double d = (u * v.transpose()).determinant() < 0 ? -1.0 : 1.0;
  fit.r = to_array(Mat3(u * Eigen::Vector3d(1, 1, d).asDiagonal() * v.transpose()));
  return fit;
}

RobustRotationFit robust_rotation_fit(std::span<const MountVec3> a, std::span<const MountVec3> b,
                                      std::span<const double> w) {
  const std::size_t n = std::min({a.size(), b.size(), w.size()});
  Pairs p{{a.begin(), a.begin() + n}, {b.begin(), b.begin() + n}, {w.begin(), w.begin() + n}};
  RobustRotationFit out;
  out.inliers = all_indices(n);
  // Three trims and four fits: 300 pairs with distinct residuals shrink to 225, 169 and 127. The
  // loop leaves before a fourth trim, so inliers is the very set that the returned rotation was
  // fitted on.
  for (int round = 1;; ++round) {
    const KabschFit fit = kabsch_rotation(to_array(correlation(p, out.inliers)));
    out.r = fit.r;
    out.sigma = fit.sigma;
    if (round == 4) break;
    const std::vector<double> res = residuals_rad(p, out.inliers, to_eigen(fit.r));
    const double threshold = percentile(res, 75);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < res.size(); ++k) {
      // Ties at the threshold are kept, so equal residuals never empty the set. Dropped pairs do
      // not come back in later rounds.
      if (res[k] <= threshold) next.push_back(out.inliers[k]);
    }
    out.inliers = std::move(next);
  }
  return out;
}

std::expected<RxMountCalib, ImuMountError> imu_mount_calibrate_rx(std::span<const EmfOrientationSample> emf,
                                                                  std::span<const ImuMountSample> imu) {
  if (auto bad = imu_mount_check_stream(emf, "emf")) return std::unexpected(std::move(*bad));
  if (auto bad = imu_mount_check_stream(imu, "imu")) return std::unexpected(std::move(*bad));
  if (emf.size() < 2) return std::unexpected(ImuMountMissingStream{"emf"});
  if (imu.empty()) return std::unexpected(ImuMountMissingStream{"imu"});

  const ImuRates rates(imu, 2.0);
  Pairs pairs;
  Mat3 prev = rotation_of(emf[0]);
  for (std::size_t k = 0; k + 1 < emf.size(); ++k) {
    const Mat3 next = rotation_of(emf[k + 1]);
    const Mat3 here = prev;
    // Advanced before any of the skips below, so that a rejected interval does not leave an old
    // orientation for the next one.
    prev = next;
    const double dt = emf[k + 1].t - emf[k].t;
    if (emf[k].confidence < kMinConfidence || emf[k + 1].confidence < kMinConfidence || !frame_step_ok(dt)) continue;
    const std::optional<Vec3> omega_imu = rates.mean(emf[k].t, emf[k + 1].t);
    if (!omega_imu) continue;
    // The receiver's rate in its own frame.
    const Vec3 omega_emf = to_eigen(rotation_log(to_array(Mat3(here.transpose() * next)))) / dt;
    // The result is not needed: a refused pair is simply missing from the count checked after the
    // loop.
    add_pair(pairs, omega_emf, *omega_imu);
  }
  if (pairs.w.size() < kMinPairs) {
    return std::unexpected(ImuMountInsufficient{
        "direct R_rx_imu: not enough motion, low EMF confidence, or misaligned streams", kMinPairs, pairs.w.size()});
  }

  RxMountCalib out;
  RobustRotationFit fit = robust_rotation_fit(pairs.a, pairs.b, pairs.w);
  Mat3 r = to_eigen(fit.r);
  std::vector<std::size_t> kept = std::move(fit.inliers);
  out.rx_sig21 = fit.sigma[1] / fit.sigma[0];
  // Unlike in the palm fit, a low ratio is not an error here. The ratio over all pairs may still
  // be under the limit, and the caller sees it in rx_sig21 together with the fallback flag.
  if (out.rx_sig21 < kMinSig21) {
    // Trimming a fit about one axis keeps noise: fall back to every pair.
    kept = all_indices(pairs.w.size());
    const KabschFit all = kabsch_rotation(to_array(correlation(pairs, kept)));
    r = to_eigen(all.r);
    out.rx_sig21 = all.sigma[1] / all.sigma[0];
    out.rx_collapsed_fallback = true;
  }
  // Measured on the kept pairs only, so after trimming these percentiles leave out the discarded
  // pairs; after the fallback they cover all of them.
  const std::vector<double> res = degrees(residuals_rad(pairs, kept, r));
  out.rx_res_p50_deg = percentile(res, 50);
  out.rx_res_p90_deg = percentile(res, 90);
  out.rx_n = pairs.w.size();
  out.rx_n_kept = kept.size();
  out.r_rx_imu = to_array(r);
  return out;
}

std::expected<PalmMountCalib, ImuMountError> imu_mount_calibrate_palm(
    std::span<const std::vector<EmfOrientationSample>> finger_streams, std::span<const ImuMountSample> imu) {
  if (auto bad = check_emf_streams(finger_streams)) return std::unexpected(std::move(*bad));
  if (auto bad = imu_mount_check_stream(imu, "palm imu")) return std::unexpected(std::move(*bad));
  // Looking at the first stream is enough, because the loop below requires the same length of the
  // others.
  if (finger_streams.empty() || finger_streams.front().size() < 2) return std::unexpected(ImuMountMissingStream{"emf"});
  const std::size_t frames = finger_streams.front().size();
  for (const auto& s : finger_streams) {
    if (s.size() != frames) {
      return std::unexpected(ImuMountMessage{
          "per-finger EMF streams differ in length (must come from the same emf_poses frame sequence)"});
    }
  }
  if (imu.empty()) return std::unexpected(ImuMountMissingStream{"palm imu"});

  const ImuRates rates(imu, 1.5);
  const std::size_t fingers = finger_streams.size();
  std::vector<std::vector<Mat3>> rot(fingers);
  for (std::size_t j = 0; j < fingers; ++j) {
    for (const auto& s : finger_streams[j]) rot[j].push_back(rotation_of(s));
  }
  // The first finger's times serve for all fingers. Only the lengths are compared, so the caller
  // must supply streams from one frame sequence.
  const auto& times = finger_streams.front();

  PalmMountCalib out;
  out.used_per_finger.assign(fingers, 0);
  Pairs pairs;
  std::vector<std::optional<Vec3>> omega(fingers);
  for (std::size_t k = 0; k + 1 < frames; ++k) {
    const double dt = times[k + 1].t - times[k].t;
    if (!frame_step_ok(dt)) continue;
    const std::optional<Vec3> omega_imu = rates.mean(times[k].t, times[k + 1].t);
    if (!omega_imu) continue;
    std::size_t rated = 0;
    for (std::size_t j = 0; j < fingers; ++j) {
      // The vector is reused between frames; without the reset, a finger with low confidence would
      // keep its rate from an earlier frame.
      omega[j].reset();
      const auto& s = finger_streams[j];
      if (s[k].confidence < kMinConfidence || s[k + 1].confidence < kMinConfidence) continue;
      // A planted receiver turns, in the transmitter frame, opposite to the palm.
      omega[j] = -to_eigen(rotation_log(to_array(Mat3(rot[j][k + 1] * rot[j][k].transpose())))) / dt;
      ++rated;
    }
    // Frames with fewer than two confident fingers are skipped without counting in cons_rej, which
    // covers only frames whose rated fingers disagree.
    if (rated < 2) continue;
    std::vector<bool> inlier(fingers, false);
    for (std::size_t j = 0; j < fingers; ++j) {
      for (std::size_t l = j + 1; l < fingers; ++l) {
        if (!omega[j] || !omega[l]) continue;
        const double nj = omega[j]->norm(), nl = omega[l]->norm();
        if (nj < 1e-9 || nl < 1e-9) continue;
        const double angle = std::acos(std::clamp(omega[j]->dot(*omega[l]) / (nj * nl), -1.0, 1.0)) * kRadToDeg;
        // Agreeing with one other finger is enough, so a chain of three can pass even if its ends
        // differ by more than 10 degrees. In size, rates 1.0 and 1.1 agree (0.1 against 0.165),
        // while 1.0 and 1.2 do not (0.2 against 0.18).
        if (angle < 10.0 && std::abs(nj - nl) < 0.15 * std::max(nj, nl)) inlier[j] = inlier[l] = true;
      }
    }
    const auto inliers = static_cast<std::size_t>(std::ranges::count(inlier, true));
    if (inliers < 2) {
      ++out.cons_rej;
      continue;
    }
    Vec3 mean = Vec3::Zero();
    for (std::size_t j = 0; j < fingers; ++j) {
      if (inlier[j]) mean += *omega[j];
    }
    // The fingers are credited after this test, so used_per_finger counts only frames that gave a
    // pair.
    if (!add_pair(pairs, mean / static_cast<double>(inliers), *omega_imu)) continue;
    for (std::size_t j = 0; j < fingers; ++j) out.used_per_finger[j] += inlier[j] ? 1 : 0;
  }
  if (pairs.w.size() < kMinPairs) {
    return std::unexpected(ImuMountInsufficient{
        fmt::format("not enough motion, fingertips not planted, or low EMF confidence (consensus rejected {})",
                    out.cons_rej),
        kMinPairs, pairs.w.size()});
  }

  const RobustRotationFit fit = robust_rotation_fit(pairs.a, pairs.b, pairs.w);
  const double sig21 = fit.sigma[1] / fit.sigma[0];
  // There is no fallback to all pairs here: a palm turned about nearly one axis is reported as an
  // error.
  if (sig21 < kMinSig21) return std::unexpected(ImuMountDegenerate{sig21});
  out.sig21 = sig21;
  out.sig31 = fit.sigma[2] / fit.sigma[0];
  const std::vector<double> res = degrees(residuals_rad(pairs, fit.inliers, to_eigen(fit.r)));
  out.res_p50_deg = percentile(res, 50);
  out.res_p90_deg = percentile(res, 90);
  std::vector<double> steps;
  for (std::size_t k = 0; k + 1 < frames; ++k) steps.push_back(times[k + 1].t - times[k].t);
  // The weights are rates in rad/s, so their sum times the typical frame step is an angle: 400
  // pairs at 1.5 rad/s and 0.01 s give 6 rad, about 344 degrees. Accepted pairs count even if the
  // fit trimmed them later.
  out.swept_deg = median(steps) * std::accumulate(pairs.w.begin(), pairs.w.end(), 0.0) * kRadToDeg;
  out.n_pairs = pairs.w.size();
  out.n_kept = fit.inliers.size();
  out.rotation = fit.r;
  return out;
}

}  // namespace zarn::sdk::algorithms
