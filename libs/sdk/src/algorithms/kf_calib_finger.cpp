// The finger fit: rest and motion from the gyroscope, the flexion and abduction axes by weighted principal-axis
// fits, oriented by the protocol (flexion first, abduction toward the thumb first) and by gravity.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "algorithms/kf_calib.hpp"
#include "algorithms/kf_calib_eigen.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {

using kf_calib_detail::kRadToDeg;
using kf_calib_detail::Mat3;
using kf_calib_detail::to_array;
using kf_calib_detail::to_eigen;
using kf_calib_detail::Vec3;

namespace {

namespace log = rt::log;

constexpr double kRestLevel = 0.12;  // rad/s, smoothed bias-corrected rate
constexpr double kMinRestS = 1.2;
// Compared with the unsmoothed rate, unlike kRestLevel; slow movement between the two levels
// counts neither as rest nor towards a sweep.
constexpr double kMotionRate = 0.6;  // rad/s
constexpr double kMinSweepDeg = 30.0;
constexpr double kFlexOnset = 0.20943951023931956;  // 12°
constexpr double kAbdOnset = 0.10471975511965978;   // 6°
constexpr double kMaxStrayDeg = 15.0;
constexpr std::size_t kMinAbdDirections = 50;

// Parallel arrays with one entry per gyro sample: the rate minus the bias, its magnitude in rad/s,
// and whether the smoothed magnitude is at rest level.
struct Corrected {
  std::vector<MountVec3> gyro;
  std::vector<double> norm;
  std::vector<bool> rest;
};

Corrected correct(std::span<const MountVec3> gyro, const Vec3& bias, std::size_t window) {
  Corrected c;
  c.gyro.reserve(gyro.size());
  c.norm.reserve(gyro.size());
  for (const MountVec3& w : gyro) {
    const Vec3 v = to_eigen(w) - bias;
    c.gyro.push_back(to_array(v));
    c.norm.push_back(v.norm());
  }
  // Magnitudes are averaged, not vectors, so a tremor whose directions cancel out still reads as
  // motion.
  const std::vector<double> smooth = centred_moving_average(c.norm, window);
  c.rest.reserve(smooth.size());
  for (double s : smooth) c.rest.push_back(s < kRestLevel);
  return c;
}

// Averages the slow samples (below 0.5 rad/s) of the first two seconds. With 20 or fewer of them
// it falls back to the slowest fifth of the whole recording. The caller refines the estimate once
// rest is known.
Vec3 initial_bias(std::span<const double> t, std::span<const MountVec3> gyro) {
  const std::size_t n = gyro.size();
  std::vector<double> norm(n);
  for (std::size_t i = 0; i < n; ++i) norm[i] = to_eigen(gyro[i]).norm();
  Vec3 sum = Vec3::Zero();
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (t[i] - t[0] < 2.0 && norm[i] < 0.5) {
      sum += to_eigen(gyro[i]);
      ++count;
    }
  }
  if (count > 20) return sum / static_cast<double>(count);
  const double low = percentile(norm, 20);
  sum.setZero();
  count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is strict, so with equal norms throughout no sample qualifies; the divisor of
    // at least 1 then yields a zero bias.
    if (norm[i] < low) {
      sum += to_eigen(gyro[i]);
      ++count;
    }
  }
  return sum / static_cast<double>(std::max<std::size_t>(count, 1));
}

// Adds up rate magnitude over time, so moving out and back counts twice: it is the path swept, not
// the net angle. Skipping samples at or below kMotionRate keeps noise at rest from accumulating.
// For example, 2 rad/s held for 0.5 s gives 1 rad, about 57.3 degrees.
double sweep_deg(const std::vector<double>& norm, std::size_t begin, std::size_t end, double dt, bool* any = nullptr) {
  double sum = 0;
  bool found = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (norm[i] > kMotionRate) {
      sum += norm[i] * dt;
      found = true;
    }
  }
  if (any) *any = found;
  return sum * kRadToDeg;
}

// The first excursion beyond `onset` from the start, else the largest one.
double first_excursion(const std::vector<double>& angle, std::size_t begin, std::size_t end, double origin,
                       double onset) {
  double largest = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const double v = angle[i] - origin;
    // The signed value is returned because callers orient an axis by its sign. With an onset of
    // 0.2, offsets -0.05 then 0.25 give 0.25; offsets -0.05 then 0.1 never pass it and give 0.1 as
    // the largest.
    if (std::abs(v) > onset) return v;
    if (std::abs(v) > std::abs(largest)) largest = v;
  }
  return largest;
}

std::string rest_list(const ImuMountSegmentation& seg, std::span<const double> t) {
  std::string out = "[";
  for (std::size_t i = 0; i < seg.rest_segments.size(); ++i) {
    const auto [a, b] = seg.rest_segments[i];
    // Segments are half-open and never empty, so the last sample inside is b - 1.
    out += fmt::format("{}\"{:.1f}-{:.1f}s\"", i == 0 ? "" : ", ", t[a], t[b - 1]);
  }
  return out + "]";
}

}  // namespace

// Estimates the bias, marks rest, collects long rests and cuts the recording at their middles into
// motion phases. Segments and phases are half-open index ranges in time order. Inputs of unequal
// length are cut to the shorter one.
ImuMountSegmentation imu_mount_segment(std::span<const double> t, std::span<const MountVec3> gyro) {
  const std::size_t n = std::min(t.size(), gyro.size());
  t = t.first(n);
  gyro = gyro.first(n);
  ImuMountSegmentation seg;
  std::vector<double> steps;
  for (std::size_t i = 1; i < n; ++i) steps.push_back(t[i] - t[i - 1]);
  // The median keeps a few gaps in the stream from distorting the step. The smoothing window below
  // spans a quarter second: at 0.02 s steps, 0.25 / 0.02 = 12.5 becomes 12 samples.
  seg.dt = steps.empty() ? 0.0 : median(steps);
  // A window beyond any recording's length averages everything alike; the cap keeps the conversion defined.
  const std::size_t window =
      seg.dt > 0 ? static_cast<std::size_t>(std::max(1.0, std::floor(std::min(0.25 / seg.dt, 1e15)))) : 1;

  Vec3 bias = n == 0 ? Vec3::Zero() : initial_bias(t, gyro);
  Corrected c = correct(gyro, bias, window);
  const auto rest_count = static_cast<std::size_t>(std::ranges::count(c.rest, true));
  // Second pass: whatever mean rate is left over the rest samples is bias the first estimate
  // missed. It needs more than 50 rest samples to be used.
  if (rest_count > 50) {
    Vec3 residual = Vec3::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      if (c.rest[i]) residual += to_eigen(c.gyro[i]);
    }
    // c.gyro already has the first bias removed, so the residual is added to it. The correction is
    // then redone from the raw gyro, so that rates, norms and rest flags all match the final bias.
    bias += residual / static_cast<double>(rest_count);
    c = correct(gyro, bias, window);
  }

  for (std::size_t i = 0; i < n;) {
    if (!c.rest[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && c.rest[end]) ++end;
    // At 0.02 s steps a run of 65 samples (1.3 s) becomes a segment, while one of 55 (1.1 s) does
    // not.
    if (static_cast<double>(end - i) * seg.dt >= kMinRestS) seg.rest_segments.emplace_back(i, end);
    i = end;
  }
  // Guarantees a first segment for every non-empty recording; the calibration reads front()
  // without a check.
  if (seg.rest_segments.empty() && n > 0) seg.rest_segments.emplace_back(0, 1);
  if (!seg.rest_segments.empty() && t[seg.rest_segments.front().first] - t[0] > 0.5) {
    // A leading rest too short for a segment is still the wearer's leading rest, and it ends where the motion
    // after it starts: a segment reaching on to the first long rest would anchor gravity on the flexion and cut
    // the flexion phase in two.
    std::size_t end = seg.rest_segments.front().first;
    if (c.rest[0])
      end = static_cast<std::size_t>(
          std::find(c.rest.begin(), c.rest.begin() + static_cast<std::ptrdiff_t>(end), false) - c.rest.begin());
    // Inserting at the front keeps the segments in time order. With rest in samples 0 to 29,
    // motion after it and the first long rest at 200, the new segment is {0, 30}, whatever its
    // duration.
    seg.rest_segments.insert(seg.rest_segments.begin(), ImuRestSegment{0, end});
  }

  // Cutting in the middle of each rest leaves every onset and ending well inside its phase. With
  // 1000 samples and rests [0,100), [400,500) and [900,1000), the cuts are 0, 50, 450, 950 and
  // 1000. Only 50-450 and 450-950 contain motion, so they are the candidate phases.
  std::vector<std::size_t> cuts{0};
  for (const auto& [a, b] : seg.rest_segments) cuts.push_back((a + b) / 2);
  cuts.push_back(n);
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    bool any = false;
    const double sweep = sweep_deg(c.norm, cuts[k], cuts[k + 1], seg.dt, &any);
    if (any && sweep >= kMinSweepDeg) seg.phases.push_back({cuts[k], cuts[k + 1], sweep});
  }

  seg.gyro = std::move(c.gyro);
  seg.gyro_norm = std::move(c.norm);
  seg.rest = std::move(c.rest);
  seg.bias = to_array(bias);
  return seg;
}

namespace {

struct Relative {
  std::vector<double> t;
  std::vector<MountVec3> gyro;
};

// Times are counted from the first sample, so the segmentation works with small numbers and the
// error text shows seconds into the recording.
Relative relative(std::span<const ImuMountSample> samples) {
  Relative r;
  for (const ImuMountSample& s : samples) {
    r.t.push_back(s.t - samples.front().t);
    r.gyro.push_back(s.gyro);
  }
  return r;
}

}  // namespace

// Segments everything recorded so far anew on each call, with the same rules as the calibration,
// so the phases reported are those the fit would see. Fewer than two samples or a stream that
// fails its check give the default progress.
ImuMountProgress imu_mount_progress(std::span<const ImuMountSample> samples) {
  ImuMountProgress p;
  if (samples.size() < 2 || imu_mount_check_stream(samples, "imu")) return p;
  const Relative rel = relative(samples);
  const ImuMountSegmentation seg = imu_mount_segment(rel.t, rel.gyro);
  p.phases = seg.phases;
  p.phase_count = seg.phases.size();
  // Covers the whole recording, so it also includes movements too small to form a phase.
  p.swept_deg = std::max(0.0, sweep_deg(seg.gyro_norm, 0, seg.gyro_norm.size(), seg.dt));
  // Counts rest flags backwards from the newest sample up to the last moving one; if all are at
  // rest, the count is the full length.
  const auto trailing = std::find(seg.rest.rbegin(), seg.rest.rend(), false) - seg.rest.rbegin();
  p.trailing_rest_s = static_cast<double>(trailing) * seg.dt;
  p.elapsed_s = rel.t.back();
  return p;
}

// Fits the flexion axis on the first phase, then the abduction axis on the second with flexion
// removed. Signs come from the first movement in each phase, and gravity from the leading rest
// then confirms or flips the result. Each step uses the axis signs settled before it, so their
// order matters.
std::expected<FingerMountCalib, ImuMountError> imu_mount_calibrate_finger(std::span<const ImuMountSample> samples,
                                                                          double grav_up_sign, double rho) {
  if (auto bad = imu_mount_check_stream(samples, "imu")) return std::unexpected(std::move(*bad));
  if (samples.size() < 2) return std::unexpected(ImuMountMissingStream{"imu"});
  const Relative rel = relative(samples);
  const ImuMountSegmentation seg = imu_mount_segment(rel.t, rel.gyro);
  const std::size_t n = samples.size();
  const double dt = seg.dt;

  std::vector<ImuMotionPhase> phases = seg.phases;
  if (phases.size() < 2) {
    return std::unexpected(ImuMountMessage{fmt::format(
        "only {} motion phase(s) detected (need 2: flexion then abduction); check that the rest between phases is "
        ">= {:.1f}s and the motion is large enough; rest segments: {}",
        phases.size(), kMinRestS, rest_list(seg, rel.t))});
  }
  if (phases.size() > 2) {
    log::warn(kKfCalibTarget, "imu_mount calib: {} motion phases detected, keeping the 2 with the largest sweep",
              phases.size());
    // The stable sort keeps equal sweeps in time order. The second sort restores time order,
    // because the earlier phase is taken as flexion: sweeps of 40, 200 and 90 degrees leave 200 as
    // flexion and 90 as abduction.
    std::ranges::stable_sort(phases, std::ranges::greater{}, &ImuMotionPhase::sweep_deg);
    phases.resize(2);
    std::ranges::sort(phases, {}, &ImuMotionPhase::start);
  }
  const auto [s1, e1, flex_sweep] = phases[0];
  const auto [s2, e2, abd_sweep] = phases[1];
  auto w = [&](std::size_t i) { return to_eigen(seg.gyro[i]); };
  const std::vector<double>& a = seg.gyro_norm;

  FingerMountCalib out;
  std::vector<MountVec3> dirs;
  std::vector<double> weights;
  // Faster samples weigh more, since their direction is less affected by noise. The threshold also
  // keeps the division away from zero.
  for (std::size_t i = s1; i < e1; ++i) {
    if (a[i] > kMotionRate) {
      dirs.push_back(to_array(w(i) / a[i]));
      weights.push_back(a[i]);
    }
  }
  const WeightedAxis flex = weighted_axis(dirs, weights);
  Vec3 nv = to_eigen(flex.axis);
  out.flex_concentration = flex.concentration;
  out.cone_flex_p90_deg = flex.cone_p90_deg;

  // Flexion is negative: the protocol flexes first.
  std::vector<double> theta(n);
  double sum = 0;
  // Integrates over the whole recording, not just the flexion phase, because the stray during
  // abduction is read from the same angle.
  for (std::size_t i = 0; i < n; ++i) {
    sum += w(i).dot(nv);
    theta[i] = dt * sum;
  }
  // The axis and the angle must flip together, since theta was integrated with the old sign. A
  // first excursion of +0.25 rad becomes -0.25 about the negated axis.
  if (first_excursion(theta, s1, e1, theta[s1], kFlexOnset) > 0) {
    nv = -nv;
    for (double& v : theta) v = -v;
  }

  // Reference angle of the straight finger. For adjacent phases, s2 lies in the middle of the rest
  // between them, so this value is already taken at rest.
  double theta_rest = theta[s2];
  for (const auto& [ra, rb] : seg.rest_segments) {
    // Matches only rests lying between the two phases, within one sample. A rest [400,500) shared
    // by adjacent phases gives e1 = s2 = 450 and does not match. If several match, the last one
    // wins, averaged over its second half.
    if (ra + 1 >= e1 && rb <= s2 + 1) {
      double mean = 0;
      const std::size_t from = (ra + rb) / 2;
      for (std::size_t i = from; i < rb; ++i) mean += theta[i];
      theta_rest = mean / static_cast<double>(std::max<std::size_t>(rb - from, 1));
    }
  }
  auto stray = [&](std::size_t i) { return theta[i] - theta_rest; };

  std::vector<std::pair<std::size_t, Vec3>> kept;
  for (std::size_t i = s2; i < e2; ++i) {
    if (a[i] <= kMotionRate) continue;
    if (std::abs(stray(i)) * kRadToDeg > kMaxStrayDeg) {
      ++out.dropped;
      continue;
    }
    // Removes the rotation about the flexion axis and keeps the rest as a small rotation step in
    // radians.
    kept.emplace_back(i, (w(i) - w(i).dot(nv) * nv) * dt);
  }
  std::vector<double> sizes;
  for (const auto& [i, v] : kept) sizes.push_back(v.norm());
  // Steps at or below a quarter of the median size are skipped: little is left of them once
  // flexion is removed, so their direction is mostly noise. A median of 0.02 rad gives a limit of
  // 0.005.
  const double tau = sizes.empty() ? 1e-6 : std::max(0.25 * median(sizes), 1e-6);
  dirs.clear();
  weights.clear();
  for (const auto& [i, v] : kept) {
    const double size = v.norm();
    if (size <= tau) continue;
    // Undo the flexion stray so that a slightly bent finger still gives its straight abduction axis.
    const Mat3 unbend = to_eigen(axis_angle_rotation(to_array(nv), rho * stray(i)));
    // The rotation is about nv, so the direction stays perpendicular to the flexion axis.
    dirs.push_back(to_array(unbend * v / size));
    weights.push_back(size);
  }
  // Counts what survives both the stray limit and the size limit, so this can fail even when
  // out.dropped is 0.
  if (dirs.size() < kMinAbdDirections) {
    return std::unexpected(ImuMountInsufficient{
        fmt::format("abduction axis: {} samples dropped for |S~| > {} deg; keep the finger straight while sweeping "
                    "sideways",
                    out.dropped, kMaxStrayDeg),
        kMinAbdDirections, dirs.size()});
  }
  const WeightedAxis abd = weighted_axis(dirs, weights);
  const Vec3 av = to_eigen(abd.axis);
  out.abd_concentration = abd.concentration;
  out.cone_abd_p90_deg = abd.cone_p90_deg;
  // The absolute value makes this the angle between two lines, 0 to 90 degrees; the cap at 1 keeps
  // rounding from pushing acos out of its domain.
  out.sep_deg = std::acos(std::min(std::abs(nv.dot(av)), 1.0)) * kRadToDeg;
  Vec3 mv = av - av.dot(nv) * nv;
  // Written as a negated comparison so that a NaN norm is rejected too.
  if (!(mv.norm() >= 1e-6)) {
    return std::unexpected(ImuMountMessage{fmt::format(
        "abduction axis is parallel to the flexion axis (sep {:.1f} deg); sweep the finger sideways, not up and down",
        out.sep_deg)});
  }
  mv.normalize();

  // The first abduction, toward the thumb, is positive.
  std::vector<double> psi(n, 0.0);
  // Integration starts at s2, so the origin passed below is 0. psi is not used after the sign
  // test, so only mv is flipped.
  sum = 0;
  for (std::size_t i = s2; i < e2; ++i) {
    sum += w(i).dot(mv);
    psi[i] = dt * sum;
  }
  if (first_excursion(psi, s2, e2, 0.0, kAbdOnset) < 0) mv = -mv;

  const auto [ra, rb] = seg.rest_segments.front();
  const double lead_s = static_cast<double>(rb - ra) * dt;
  if (lead_s < 1.0) {
    log::warn(kKfCalibTarget,
              "imu_mount calib: leading rest only {:.1f}s (< 1s): gravity anchor unreliable; roll source and gravity "
              "self-check are not trustworthy",
              lead_s);
  }
  const std::size_t count = rb - ra;
  // Uses the middle 60 % of the leading rest, away from movement at its ends: a rest of 100
  // samples from 0 gives 20 to 80. A very short rest is widened to five samples, so {0, 1}
  // averages samples 0 to 4 if there are that many.
  const std::size_t lo = ra + count / 5;
  const std::size_t hi = std::min(std::max(ra + (8 * count) / 10, lo + 5), n);
  Vec3 g = Vec3::Zero();
  for (std::size_t i = lo; i < hi; ++i) g += to_eigen(samples[i].accel);
  g /= static_cast<double>(std::max<std::size_t>(hi > lo ? hi - lo : 0, 1));
  out.grav_norm = g.norm();
  const Vec3 gh = g / std::max(g.norm(), 1e-9);

  // Gravity projected onto the plane perpendicular to the flexion axis; the roll is the unsigned
  // angle from mv to it, 0 to 180 degrees, taken before any flip below.
  Vec3 p = gh - gh.dot(nv) * nv;
  p = p / std::max(p.norm(), 1e-12) * grav_up_sign;
  out.grav_roll_deg = std::abs(std::atan2(mv.cross(p).dot(nv), mv.dot(p))) * kRadToDeg;

  Mat3 frame = to_eigen(frame_from_axes(to_array(nv), to_array(mv)));
  Vec3 bone = mv;
  out.grav_y = grav_up_sign * mv.dot(gh);
  // Three outcomes: below -0.5 the axes are flipped, within ±0.5 gravity cannot decide and the
  // protocol's sign stands, above 0.5 both agree. So -0.8 is flipped and reported as 0.8, while
  // 0.3 is only marked weak.
  if (out.grav_y < -0.5) {
    // Negates the second and third rows, a half turn, so the frame stays right-handed and the
    // flexion axis is untouched.
    frame = Eigen::Vector3d(1, -1, -1).asDiagonal() * frame;
    bone = -bone;
    out.grav_y = -out.grav_y;
    out.grav_flip = true;
    log::info(kKfCalibTarget,
              "imu_mount calib: gravity arbitration: first abduction direction disagrees with the protocol, flipping "
              "n/bone axes 180 deg about the flexion axis");
  } else if (std::abs(out.grav_y) <= 0.5) {
    out.grav_weak = true;
    log::warn(kKfCalibTarget,
              "imu_mount calib: weak gravity projection on n (grav_y={:+.3f}), orientation cannot be arbitrated; n "
              "relies entirely on the first abduction being toward the thumb",
              out.grav_y);
  }
  Mat3 k;
  // Maps (x, y, z) to (-z, -y, -x); the determinant is +1, so it is a proper rotation.
  k << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  out.frame = to_array(frame);
  out.r_dh_imu = to_array(Mat3(k * frame));
  out.flex_axis = to_array(nv);
  out.bone_axis = to_array(bone);
  // Taken over the whole abduction phase, including samples left out of the fit, so it can exceed
  // kMaxStrayDeg.
  for (std::size_t i = s2; i < e2; ++i) out.stray_max_deg = std::max(out.stray_max_deg, std::abs(stray(i)) * kRadToDeg);
  out.gyro_bias_dps = to_array(to_eigen(seg.bias) * kRadToDeg);
  out.swept_flex_deg = flex_sweep;
  out.swept_abd_deg = abd_sweep;
  return out;
}

}  // namespace zarn::sdk::algorithms
