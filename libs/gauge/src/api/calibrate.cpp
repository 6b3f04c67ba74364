/*
 * Fits a hand model to averaged fingertip observations of six poses and returns it as URDF with a
 * quality grade. calibrate_hand checks and averages the frames, mirrors a left hand into a right
 * one, and starts from the built-in skeleton with IK angles for the poses that are not flat. One
 * flat vector, hand parameters first and then a block of angles per pose, links the start, the
 * bounds, the optimizer and the evaluation. Fitting and grading happen on the right-hand form; the
 * outputs are mirrored back only afterwards. Most failures end the run with a CalibrateError,
 * while the spread estimate and the report only log theirs.
 */
#include "zarn/gauge/api/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "format.hpp"
#include "temp_file.hpp"
#include "zarn/gauge/algo/calibration/optimization.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/kinematics/ik_solver.hpp"
#include "zarn/gauge/algo/mirror.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/report/report.hpp"

namespace zarn::gauge {
namespace {

// The first name is the key in the incoming observations, the second the one carried by CalibPose.
struct PoseName {
  const char* sdk;
  const char* library;
};

// The order sets each pose's index k, and with it the place of its angles in the parameter vector.
constexpr std::array<PoseName, 6> kPoses = {{
    {"flat_open", "palmFlat"},
    {"pinch_index", "pinchLoop_index"},
    {"pinch_middle", "pinchLoop_middle"},
    {"pinch_ring", "pinchLoop_ring"},
    {"pinch_pinky", "pinchLoop_pinky"},
    {"four_finger_bend_90", "tableTop"},
}};

double norm_of(const FingertipTarget& t) {
  double s = 0.0;
  for (float v : t.quaternion) s += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(s);
}

// Step 1: says on standard error how far the quaternions are from unit length.
void report_quaternion_norms(const CalibrationObservations& observations) {
  std::size_t total = 0, non_unit = 0;
  double max_dev = 0.0;
  std::optional<std::tuple<std::string, std::size_t, std::size_t, double>> first;
  for (const auto& [pose, frames] : observations) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // This runs before the finger count is checked, so it goes by the real size of each frame
      // rather than kFingerCount.
      for (std::size_t f = 0; f < frames[i].fingers.size(); ++f) {
        const double n = norm_of(frames[i].fingers[f].target);
        const double dev = std::abs(n - 1.0);
        ++total;
        max_dev = std::max(max_dev, dev);
        if (dev > 1e-4) {
          ++non_unit;
          if (!first) first = {pose, i, f, n};
        }
      }
    }
  }
  // Nothing to report without quaternions, and the percentage below would divide by zero.
  if (total == 0) return;
  if (first) {
    const auto& [pose, frame, finger, n] = *first;
    std::cerr << "[WARN] transform_poses: non-unit quaternions detected: " << non_unit << "/" << total << " ("
              << fmt::fixed(100.0 * static_cast<double>(non_unit) / static_cast<double>(total), 2)
              << "%), max |norm - 1| = " << fmt::scientific(max_dev, 2) << ", first at pose='" << pose
              << "' frame=" << frame << " finger=" << finger << " norm=" << fmt::fixed(n, 6) << "\n";
  } else {
    std::cerr << "[INFO] transform_poses: all " << total << " quaternions are unit (max |norm - 1| = "
              << fmt::scientific(max_dev, 2) << ")\n";
  }
}

// The unit eigenvector of the largest eigenvalue of a symmetric 4 x 4 matrix (the first of equal
// largest ones), by cyclic Jacobi rotations. Small enough to write out, and far cheaper to build
// than the general eigen solver.
Eigen::Vector4d principal_eigenvector(Eigen::Matrix4d a) {
  Eigen::Matrix4d v = Eigen::Matrix4d::Identity();
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) off += a(p, q) * a(p, q);
    }
    // The off-diagonal rest is judged relative to the size of the matrix, with a floor of 1 so
    // that a tiny or zero matrix also stops. The sweep limit bounds the loop if this is never met.
    if (off <= 1e-30 * std::max(1.0, a.squaredNorm())) break;
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        // An entry that is already zero needs no rotation, and theta would divide by it.
        if (a(p, q) == 0.0) continue;
        const double theta = (a(q, q) - a(p, p)) / (2.0 * a(p, q));
        // Takes the smaller root of t² + 2·theta·t - 1 = 0, which keeps the rotation within 45
        // degrees. With equal diagonal entries theta is 0, t is 1, and c and s are both about
        // 0.7071.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 0; k < 4; ++k) {  // a := J' a J, v := v J
          // Both old values are saved first, since the second formula still needs the one that the
          // first overwrites.
          const double akp = a(k, p), akq = a(k, q);
          a(k, p) = c * akp - s * akq;
          a(k, q) = s * akp + c * akq;
        }
        // The rows are rotated after the columns and must read the updated columns, as the product
        // J' a J requires.
        for (int k = 0; k < 4; ++k) {
          const double apk = a(p, k), aqk = a(q, k);
          a(p, k) = c * apk - s * aqk;
          a(q, k) = s * apk + c * aqk;
        }
        for (int k = 0; k < 4; ++k) {
          const double vkp = v(k, p), vkq = v(k, q);
          v(k, p) = c * vkp - s * vkq;
          v(k, q) = s * vkp + c * vkq;
        }
      }
    }
  }
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    // The strict comparison keeps the earlier column when eigenvalues tie.
    if (a(i, i) > a(best, best)) best = i;
  }
  return v.col(best).normalized();
}

// Step 3: the mean position (mm) and the principal quaternion of the frames.
FingerObservation average(const std::vector<CalibrationFrame>& frames, std::size_t finger) {
  Vec3 pos = Vec3::Zero();
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  Eigen::Vector4d single;
  for (const CalibrationFrame& frame : frames) {
    const FingertipTarget& t = frame.fingers[finger].target;
    pos += Vec3(t.position[0], t.position[1], t.position[2]);
    const Eigen::Vector4d q(t.quaternion[3], t.quaternion[0], t.quaternion[1], t.quaternion[2]);  // w, x, y, z
    // q and -q are the same rotation and give the same outer product, so sign flips between frames
    // do not cancel as they would in a plain sum. A quaternion of norm n weighs n² here, since the
    // input is not normalised first.
    m += q * q.transpose();
    single = q;
  }
  const double count = static_cast<double>(frames.size());
  Eigen::Vector4d q;
  // With one frame the answer is that quaternion itself, so the eigenvector search is skipped.
  if (frames.size() == 1) {
    q = single.normalized();
  } else {
    q = principal_eigenvector(m / count);
  }
  FingerObservation o;
  o.position = pos / count * 1000.0;
  // toRotationMatrix expects a unit quaternion, which both branches above deliver.
  o.rotation = Eigen::Quaterniond(q[0], q[1], q[2], q[3]).toRotationMatrix();
  return o;
}

// Reflects the pose in y. The rotation is multiplied by the reflection on both sides, so the two
// sign changes of the determinant cancel and it stays a proper rotation. Applying this twice gives
// the input back.
FingerObservation mirrored(const FingerObservation& o) {
  const Mat3 m = Vec3(1, -1, 1).asDiagonal();
  return {Vec3(o.position.x(), -o.position.y(), o.position.z()), m * o.rotation * m};
}

RowMajorRotation row_major(const Mat3& r) {
  RowMajorRotation out;
  // Copies by index because Eigen stores matrices by column unless told otherwise: i = 5 reads
  // r(1, 2).
  for (int i = 0; i < 9; ++i) out[i] = r(i / 3, i % 3);
  return out;
}

// Gives 21 angles in radians: five for the thumb, then four for each other finger. A positive
// finger_flex puts the whole bend in the first joint of those four; otherwise they get a slight
// curl.
std::vector<double> seed_angles(double finger_flex) {
  std::vector<double> s = {0.0, 0.26, 0.0, 0.35, 0.17};
  for (int f = 0; f < 4; ++f) {
    if (finger_flex > 0) s.insert(s.end(), {finger_flex, 0.0, 0.0, 0.0});
    else s.insert(s.end(), {0.26, 0.0, 0.35, 0.17});
  }
  return s;
}

QpIkConfig calibration_ik_config() {
  QpIkConfig c;
  c.dt = 1.0;  // one solve per pose: no velocity bound worth the name
  return c;
}

}  // namespace

CalibrateError CalibrateError::finger_count(std::string pose, std::size_t frame, std::size_t found) {
  // The detail is already the whole sentence, so message() returns it without a prefix.
  return {Kind::FingerCount, "pose '" + pose + "' frame " + std::to_string(frame) + ": expected 5 fingers, got " +
                                 std::to_string(found)};
}

std::string CalibrateError::message() const {
  switch (kind_) {
    case Kind::MissingPose: return "missing required pose: " + detail_;
    case Kind::NoFrames: return "pose '" + detail_ + "' has no frames";
    case Kind::FingerCount: return detail_;
    case Kind::Config: return "config error during " + detail_;
    case Kind::Io: return "io error during " + detail_;
    case Kind::UrdfReroot: return "urdf reroot failed";
    case Kind::UrdfMirror: return "urdf y-mirror failed";
    case Kind::UrdfGeneration: return "urdf generation failed: " + detail_;
  }
  return {};
}

// Lists the name pairs in the order in which calibrate_hand looks for them, so the first missing
// one is the one it reports.
std::vector<std::pair<std::string, std::string>> required_poses() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PoseName& p : kPoses) out.emplace_back(p.sdk, p.library);
  return out;
}

// Averages the errors over the poses but sums the hyperextended joints. At least one evaluation is
// required, since the means divide by their number. Mean errors of 1 mm and 3 degrees with no
// hyperextension give 0.7·0.8 + 0.15·0.9 + 0.15·1 = 0.845, which is just a B.
QualitySummary grade_quality(std::vector<PoseEvaluation> evaluations) {
  QualitySummary q;
  double p = 0.0, r = 0.0;
  for (const PoseEvaluation& e : evaluations) {
    p += e.position_rms_mm;
    r += e.rotation_rms_deg;
    q.hyperext_joints += e.hyperext_count;
  }
  const double k = static_cast<double>(evaluations.size());
  q.position_rms_mm = p / k;
  q.rotation_rms_deg = r / k;
  const double s_pos = std::clamp(1.0 - q.position_rms_mm / 5.0, 0.0, 1.0);
  const double s_rot = std::clamp(1.0 - q.rotation_rms_deg / 30.0, 0.0, 1.0);
  const double s_hyp = std::clamp(1.0 - static_cast<double>(q.hyperext_joints) / 15.0, 0.0, 1.0);
  q.score = 0.7 * s_pos + 0.15 * s_rot + 0.15 * s_hyp;
  q.quality_grade = q.score >= 0.85 ? "A" : q.score >= 0.7 ? "B" : q.score >= 0.5 ? "C" : "D";
  // Moved last, because the loop and the count above still read the list.
  q.evaluations = std::move(evaluations);
  return q;
}

// A failed estimate is logged and becomes an empty result, so it does not cost the caller the
// calibration.
std::optional<OriginSpreadSummary> summarize_origin_spread(const std::expected<OriginUncertainty, Error>& estimate) {
  if (!estimate) {
    std::cerr << "[gauge] joint origins: spread not estimated: " << estimate.error().chain() << "\n";
    return std::nullopt;
  }
  std::cerr << "[gauge] joint origins: widest spread " << fmt::fixed(estimate->worst_mm, 2) << " mm at "
            << estimate->worst_joint << "\n";
  return OriginSpreadSummary{.widest_mm = estimate->worst_mm, .joint = estimate->worst_joint};
}

std::expected<CalibrationOutput, CalibrateError> calibrate_hand(CalibrationObservations observations, bool is_left,
                                                                bool skeleton_variant) {
  // 1-2. The input: unit quaternions (said, not enforced), every pose with frames of five fingers.
  report_quaternion_norms(observations);
  std::vector<CalibPose> poses;
  for (const PoseName& name : kPoses) {
    const auto it = observations.find(name.sdk);
    if (it == observations.end()) return std::unexpected(CalibrateError::missing_pose(name.sdk));
    if (it->second.empty()) return std::unexpected(CalibrateError::no_frames(name.sdk));
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const std::size_t n = it->second[i].fingers.size();
      if (n != kFingerCount) return std::unexpected(CalibrateError::finger_count(name.sdk, i, n));
    }
    // 3-4. Averaged, and for a left hand mirrored into a right one.
    CalibPose pose;
    pose.name = name.library;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      pose.observations[f] = average(it->second, f);
      // From here on a left hand is handled as a right one, so the skeleton, limits and fit need
      // no second version.
      if (is_left) pose.observations[f] = mirrored(pose.observations[f]);
    }
    // 5. Reference angles for the flat hand, IK seeds for the others.
    if (pose.name == "palmFlat") pose.theta_ref = std::vector<double>(kHandAngles, 0.0);
    else pose.theta_seed = seed_angles(pose.name == "tableTop" ? std::numbers::pi / 2 : 0.0);
    poses.push_back(std::move(pose));
  }

  // 6-8. The start: the built-in skeleton and all angles zero.
  auto initial = parse_skeleton_json(builtin_skeleton(skeleton_variant));
  if (!initial) return std::unexpected(CalibrateError::config("skeleton_init", initial.error()));
  const JointLimits limits = default_joint_limits();
  const CostSigmas sigmas;
  const auto params = initial->to_vec();
  std::vector<double> x0(params.begin(), params.end());
  // The vector holds NUM_PARAMS hand values followed by kHandAngles zeros per pose. Everything
  // below that indexes it relies on this layout.
  x0.resize(NUM_PARAMS + kHandAngles * poses.size(), 0.0);

  // 9. IK starts the poses that are not flat.
  auto ik = HandModelIkSolver::create(*initial, limits, calibration_ik_config());
  if (!ik) return std::unexpected(CalibrateError::config("QP solver init", ik.error()));
  for (std::size_t k = 0; k < poses.size(); ++k) {
    // The flat hand has reference angles and no seed, so its block stays at zero.
    if (!poses[k].theta_seed) continue;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const FingerObservation& o = poses[k].observations[f];
      const FingerIkResult r = ik->ik_solve(f, o.position, row_major(o.rotation), 40);
      std::copy(r.angles.begin(), r.angles.end(),
                x0.begin() + static_cast<std::ptrdiff_t>(pose_angle_offset(k) + finger_angle_offset(f)));
      // One solver serves all the poses, so the finger is reset once its angles are copied out,
      // before the next pose uses it.
      ik->reset_finger(f);
    }
  }

  // 10. Bounds, and the start clamped into them.
  auto hand_bounds = default_bounds(std::span<const double>(x0).first(NUM_PARAMS));
  if (!hand_bounds) return std::unexpected(CalibrateError::config("calibration bounds", hand_bounds.error()));
  // The limits are appended by pose, then finger, then joint, the same order as the angles in x0.
  // A different order would bound the wrong joints.
  std::vector<double> lower = hand_bounds->lower, upper = hand_bounds->upper;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      for (const JointLimit& l : limits.fingers[f]) {
        lower.push_back(l.lower);
        upper.push_back(l.upper);
      }
    }
  }
  // IK angles or skeleton values may lie outside the bounds, and NLopt refuses a start that does.
  for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = std::clamp(x0[i], lower[i], upper[i]);

  // 11. The fit.
  const CostContext context{*initial, poses, sigmas, limits};
  auto fit = optimize_with_nlopt(context, x0, lower, upper, kFixedParams);
  if (!fit) return std::unexpected(CalibrateError::config("calibration optimizer", fit.error()));

  // 12-13. The fitted hand as URDF, its parameters left at bounds, the angles of each pose.
  const HandModel fitted = HandModel::from_vec(*initial, std::span<const double>(fit->x).first(NUM_PARAMS));
  auto tx_urdf = build_urdf(base_urdf(), fitted);
  if (!tx_urdf) return std::unexpected(CalibrateError::urdf_generation(tx_urdf.error().message()));
  CalibrationOutput out;
  out.bound_hits = collect_bound_hits(fit->x, lower, upper);
  std::vector<std::vector<double>> angles;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const auto begin = fit->x.begin() + static_cast<std::ptrdiff_t>(pose_angle_offset(k));
    angles.emplace_back(begin, begin + kHandAngles);
  }

  // 14-15. Graded on its own kinematics.
  auto file = TempUrdfFile::write(*tx_urdf);
  if (!file) return std::unexpected(CalibrateError::io(std::string(file.error().step_name()), Error(file.error().reason)));
  auto evaluations = evaluate_poses(file->path(), poses, angles, fitted, sigmas, limits);
  if (!evaluations) return std::unexpected(CalibrateError::config("evaluate_poses", evaluations.error()));
  out.quality = grade_quality(std::move(*evaluations));
  out.origin_spread = summarize_origin_spread(origin_uncertainty(context, fit->x, lower, upper, kFixedParams));

  // 16-17. Rooted at the wrist, and mirrored back for a left hand.
  auto wrist = reroot_to_wrist_base(*tx_urdf);
  if (!wrist) return std::unexpected(CalibrateError::urdf_reroot(wrist.error()));
  out.tx_urdf = std::move(*tx_urdf);
  out.urdf = std::move(*wrist);
  if (is_left) {
    // Both texts are mirrored only after grading, since the observations in poses are still in
    // right-hand form.
    auto tx_left = mirror_urdf(out.tx_urdf);
    if (!tx_left) return std::unexpected(CalibrateError::urdf_mirror(tx_left.error()));
    auto wrist_left = mirror_urdf(out.urdf);
    if (!wrist_left) return std::unexpected(CalibrateError::urdf_mirror(wrist_left.error()));
    out.tx_urdf = std::move(*tx_left);
    out.urdf = std::move(*wrist_left);
  }

  // 18. The report never fails the calibration.
  if (const auto dir = report_directory()) {
    auto report = build_calibration_report(*initial, fitted, poses, angles, sigmas, limits, out.urdf, file->path());
    // A failed build is passed on as the write result, so one log line covers both failures.
    auto written = report ? write_calibration_report(*report, *dir) : std::unexpected(report.error());
    if (!written) std::cerr << "[gauge] basic report write failed: " << written.error().chain() << "\n";
  }

  // 19. The transmitter in the hand frame and the coil offsets, in the hand's own side.
  const PoseRpy base = pose_inverse(fitted.emf_tx_pos, fitted.emf_tx_rpy);
  const double side = is_left ? -1.0 : 1.0;
  // The same signs as in mirror_urdf: y, roll and yaw change for a left hand. A base at (10, 20,
  // 30) comes out as (10, -20, 30).
  out.emf_base = {base.pos.x(), side * base.pos.y(), base.pos.z(), side * base.rpy.x(), base.rpy.y(), side * base.rpy.z()};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const Vec3& c = fitted.finger(f).emf_rx_pos;
    out.coil_offsets[f] = {c.x(), side * c.y(), c.z()};
  }
  return out;
}

}  // namespace zarn::gauge
