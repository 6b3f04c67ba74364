/*
 * Scores a hand model and a set of calibration poses against measured coil poses and shape priors,
 * and returns the gradient of that score. The decision vector holds the hand parameters first,
 * then one slice of 21 angles per pose. cost_gradient walks the poses, using closed-form
 * derivatives for some terms and forward differences for the others, then adds the terms that
 * depend on the model alone. The single-term functions keep no state, and several also serve the
 * per-pose totals, so a changed term must keep its gradient in step.
 */
#include "zarn/gauge/algo/cost.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "contract.hpp"
#include "scalar_math.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"
#include "zarn/gauge/algo/jacobian.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/rotation.hpp"

namespace zarn::gauge {
namespace {

// The step of every forward difference below.
constexpr double kFdStep = 1e-6;
constexpr double kHalfPi = 1.5707963267948966;
constexpr std::array<double, 5> kBaseRef = {44, 43, 50, 50, 50};  // index, middle, ring, pinky, wrist (mm)
// Sum of the squares of kBaseRef: 1936 + 1849 + 3 * 2500. It must be recomputed when a reference
// distance changes, or the scale fitted in emf_base_terms is off.
constexpr double kBaseRefSquared = 11285.0;

using Params = std::array<double, NUM_PARAMS>;
using PoseAngles = std::array<double, kHandAngles>;

// Takes the whole 21-angle slice of a pose and cuts out the finger's own part, so the terms below
// can pass their angles on unchanged.
std::array<Pose, 6> hand_frames(const HandModel& m, std::size_t f, std::span<const double> angles) {
  return finger_frames_in_hand(m, f, finger_angles(angles, f));
}

// A term of a pose: a function of the model and the pose's 21 angles.
template <class Term>
void add_forward_differences(const Term& term, const HandModel& base, const Params& params, const HandModel& model,
                             const PoseAngles& theta, std::span<const std::size_t> angle_indices,
                             std::size_t angle_offset, std::span<const std::size_t> param_indices,
                             std::vector<double>& grad) {
  // The unperturbed value is computed once and shared, so a call costs one evaluation plus one per
  // listed index: 21 angles and 61 parameters make 83.
  const double f0 = term(model, std::span<const double>(theta));
  for (std::size_t i : angle_indices) {
    // Each difference starts from a fresh copy, so only one entry is off the current point at a
    // time.
    PoseAngles t = theta;
    t[i] += kFdStep;
    // Adds instead of assigning, because several terms write to the same slot. Angle indices are
    // local to the pose and need the offset of its slice. For a term x * x at 3 the quotient is
    // about 6.000001, so the bias is of the order of the step.
    grad[angle_offset + i] += (term(model, std::span<const double>(t)) - f0) / kFdStep;
  }
  for (std::size_t j : param_indices) {
    Params p = params;
    p[j] += kFdStep;
    // Parameters sit at the front of the gradient and take no offset. The model is rebuilt from
    // base for each step, so values that the vector does not carry stay those of base.
    grad[j] += (term(HandModel::from_vec(base, p), std::span<const double>(theta)) - f0) / kFdStep;
  }
}

// A global term: a function of the model alone.
template <class Term>
void add_model_differences(const Term& term, const HandModel& base, const Params& params, const HandModel& model,
                           std::span<const std::size_t> param_indices, std::vector<double>& grad) {
  // The caller lists the parameters the term can depend on. One that matters but is left off the
  // list would silently get no gradient from this term.
  const double f0 = term(model);
  for (std::size_t j : param_indices) {
    Params p = params;
    p[j] += kFdStep;
    grad[j] += (term(HandModel::from_vec(base, p)) - f0) / kFdStep;
  }
}

std::array<std::size_t, NUM_PARAMS> all_params() {
  std::array<std::size_t, NUM_PARAMS> out{};
  for (std::size_t i = 0; i < NUM_PARAMS; ++i) out[i] = i;
  return out;
}

std::array<std::size_t, kHandAngles> all_angles() {
  std::array<std::size_t, kHandAngles> out{};
  for (std::size_t i = 0; i < kHandAngles; ++i) out[i] = i;
  return out;
}

// The flexion joints tested for hyperextension: thumb cmc_flex, mcp, ip; each finger mcp_flex, pip, dip.
std::vector<std::pair<std::size_t, std::size_t>> flexion_joints() {
  // Pairs of digit and joint within that digit. Thumb joint 0 is an extra rotation, which shifts
  // the thumb's flexion joints by one; abduction (thumb joint 2, finger joint 1) is left out.
  std::vector<std::pair<std::size_t, std::size_t>> out = {{0, 1}, {0, 3}, {0, 4}};
  for (std::size_t f = 1; f < kFingerCount; ++f) out.insert(out.end(), {{f, 0}, {f, 2}, {f, 3}});
  return out;
}

// Maps a pose name to its digit number: pinchLoop_ring gives 3, since the thumb is 0. A name
// without the prefix gives no value, which cost_gradient reads as no pinch term; the prefix with
// an unknown finger is a contract violation, not a dropped term.
std::optional<std::size_t> pinch_target(const std::string& name) {
  constexpr std::string_view kPrefix = "pinchLoop_";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view finger = std::string_view(name).substr(kPrefix.size());
  const std::array<std::string_view, 4> names = {"index", "middle", "ring", "pinky"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (finger == names[i]) return i + 1;
  }
  contract_violation("unknown pinchLoop pose: " + name);
}

double emf_base_terms(const HandModel& m, const CostSigmas& s) {
  const std::array<double, 5> d = emf_base_distances(m);
  double dot = 0.0;
  for (std::size_t i = 0; i < 5; ++i) dot += kBaseRef[i] * d[i];
  // Least-squares scale that best maps the reference distances onto the model's. If each distance
  // is twice its reference, the scale is 2 and the ratio term vanishes, while the absolute term
  // still sums to 11285 before weighting.
  const double scale = dot / kBaseRefSquared;
  double ratio = 0.0, abs = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    ratio += sq(d[i] - scale * kBaseRef[i]);
    abs += sq(d[i] - kBaseRef[i]);
  }
  // Origin of the root frame seen from the hand, the same point that emf_base_distances measures
  // from.
  const Vec3 b = pose_inverse(m.emf_tx_pos, m.emf_tx_rpy).pos;
  double mean_x = 0.0;
  for (const FingerModel& f : m.fingers) mean_x += f.meta_pos.x();
  mean_x /= 4.0;
  // The last two terms hold that point at the mean x of the four knuckles and 50 mm from the hand
  // origin in the x-z plane. The y coordinate enters none of the four terms.
  return ratio / sq(s.sigma_emf_base_ratio) + abs / sq(s.sigma_emf_base_abs) +
         sq(b.x() - mean_x) / sq(s.sigma_emf_base_lateral) +
         sq(std::sqrt(sq(b.x()) + sq(b.z())) - 50.0) / sq(s.sigma_emf_base_wrist);
}

// Lets a sigma switch its prior off: zero, negative, infinite and NaN values all fail, NaN because
// it compares false with 0.
bool usable_sigma(double s) { return s > 0 && std::isfinite(s); }

}  // namespace

// ----- single terms ------------------------------------------------------------------------------

PoseCost pose_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                   std::span<const double> angles, std::optional<std::span<const double>> theta_ref,
                   const CostSigmas& sigmas) {
  // Computes the same coil and reference terms as cost_gradient but without derivatives, so the
  // two have to be changed together. The sums stay unweighted; the sigmas enter only in total.
  PoseCost out;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const Pose coil = finger_fk_root(model, f, finger_angles(angles, f)).frames[5];
    const double d2 = (coil.position - observations[f].position).squaredNorm();
    // The error is the rotation that carries the observed coil onto the modelled one, taken as a
    // rotation vector in root axes.
    const double r2 = rotation_log(coil.rotation * observations[f].rotation.transpose()).squaredNorm();
    out.pos_sum += d2;
    out.rot_sum += r2;
    // Not weighted by the sigmas: a position error of 3 and a rotation error of 0.1 give
    // sqrt(9.01), about 3.002, so position usually dominates this figure.
    out.finger_residuals[f] = std::sqrt(d2 + r2);
  }
  if (theta_ref) {
    GAUGE_EXPECT(theta_ref->size() >= kHandAngles, "theta_ref needs 21 values");
    for (std::size_t i = 0; i < kHandAngles; ++i) out.ref_sum += sq(angles[i] - (*theta_ref)[i]);
  }
  // Without theta_ref the reference term is left out and its sigma is not read.
  out.total = out.pos_sum / sq(sigmas.sigma_emf_pos) + out.rot_sum / sq(sigmas.sigma_emf_rot) +
              (theta_ref ? out.ref_sum / sq(sigmas.sigma_theta_ref) : 0.0);
  return out;
}

double palm_flat_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                      std::span<const double> angles, const CostSigmas& sigmas) {
  // A flat palm is the pose with all joints at zero, so zeros act as its reference angles on top
  // of the three shape terms.
  const std::array<double, kHandAngles> zeros{};
  return pose_cost(model, observations, angles, std::span<const double>(zeros), sigmas).total +
         coplanar_cost(model, angles, sigmas.sigma_coplanar) + orientation_cost(model, angles, sigmas.sigma_orientation) +
         mcp_x_zero_cost(model, angles, sigmas.sigma_mcp_x_zero);
}

double pinch_pose_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                       std::span<const double> angles, std::size_t target_finger, const CostSigmas& sigmas) {
  // No reference angles are passed: here a pinch is held only by the coil fit and the contact
  // term.
  return pose_cost(model, observations, angles, std::nullopt, sigmas).total +
         pinch_cost(model, angles, target_finger, sigmas.sigma_contact);
}

double coplanar_cost(const HandModel& model, std::span<const double> angles, double sigma) {
  double sum = 0.0;
  // Zero when frame 4 of all five digits has y = 0 in the hand frame; offsets to either side cost
  // the same.
  for (std::size_t f = 0; f < kFingerCount; ++f) sum += sq(hand_frames(model, f, angles)[4].position.y());
  return sum / sq(sigma);
}

double orientation_cost(const HandModel& model, std::span<const double> angles, double sigma) {
  double sum = 0.0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // Entry (2, 2) is the cosine of the angle between the frame's z axis and the hand's. Rounding
    // can push it just past 1, where acos gives NaN, hence the clamp.
    sum += sq(std::acos(std::clamp(hand_frames(model, f, angles)[4].rotation(2, 2), -1.0, 1.0)));
  }
  return sum / sq(sigma);
}

double mcp_x_zero_cost(const HandModel& model, std::span<const double> angles, double sigma) {
  double sum = 0.0;
  // The thumb is left out. An x shift common to frames 0 and 2 cancels, so only a sideways offset
  // between them costs.
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const auto frames = hand_frames(model, f, angles);
    sum += sq(frames[2].position.x() - frames[0].position.x());
  }
  return sum / sq(sigma);
}

double tabletop_theta_cost(std::span<const double> angles, double sigma) {
  double sum = 0.0;
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const auto a = finger_angles(angles, f);
    // The first joint aims at 90 degrees and the other three at zero. cost_gradient repeats these
    // targets in its derivative, so both places must agree.
    sum += sq(a[0] - kHalfPi) + sq(a[1]) + sq(a[2]) + sq(a[3]);
  }
  return sum / sq(sigma);
}

double pinch_cost(const HandModel& model, std::span<const double> angles, std::size_t target_finger, double sigma) {
  // Target 0 would compare the thumb with itself and cost nothing at any pose, so it is refused.
  GAUGE_EXPECT(target_finger >= 1 && target_finger < kFingerCount, "pinch target finger must be 1 to 4");
  const Vec3 thumb = hand_frames(model, 0, angles)[4].position;
  const Vec3 target = hand_frames(model, target_finger, angles)[4].position;
  return (thumb - target).squaredNorm() / sq(sigma);
}

double hyperextension_cost(std::span<const double> angles, const JointLimits& limits, double sigma) {
  double sum = 0.0;
  for (auto [f, j] : flexion_joints()) {
    // One-sided: only an angle below its lower limit costs. With a limit of -0.1 and an angle of
    // -0.3, v is -0.2 and the cost is 0.04 / sigma^2. at() throws if a digit has fewer limits than
    // flexion_joints names.
    const double v = angles[finger_angle_offset(f) + j] - limits.fingers[f].at(j).lower;
    if (v < 0) sum += sq(v) / sq(sigma);
  }
  return sum;
}

std::vector<std::pair<std::size_t, double>> hyperextension_gradient(std::span<const double> angles,
                                                                    const JointLimits& limits, double sigma) {
  std::vector<std::pair<std::size_t, double>> out;
  for (auto [f, j] : flexion_joints()) {
    const std::size_t i = finger_angle_offset(f) + j;
    const double v = angles[i] - limits.fingers[f].at(j).lower;
    // The same example gives a slope of -0.4 / sigma^2. Value and slope both reach zero at the
    // limit, so leaving the entry out there causes no jump. The index is local to the pose, and
    // the caller adds the slice offset.
    if (v < 0) out.emplace_back(i, 2.0 * v / sq(sigma));
  }
  return out;
}

double emf_rx_range_cost(const HandModel& model, const CostSigmas& s) {
  double sum = 0.0;
  // The thumb is not part of fingers, so its coil is not pulled. The target (0, -5, 15) is written
  // out again in emf_rx_range_gradient and must match.
  for (const FingerModel& f : model.fingers) {
    const Vec3& p = f.emf_rx_pos;
    sum += (sq(p.x()) + sq(p.y() + 5.0) + sq(p.z() - 15.0)) / sq(s.sigma_rx_pos) + f.emf_rx_rpy.squaredNorm() / sq(s.sigma_rx_rot);
  }
  return sum;
}

std::vector<std::pair<std::size_t, double>> emf_rx_range_gradient(const HandModel& model, const CostSigmas& s) {
  std::vector<std::pair<std::size_t, double>> out;
  const Vec3 target(0.0, -5.0, 15.0);
  // Starts at 1 because the cost skips the thumb. Slots 5 to 7 and 8 to 10 are the coil position
  // and rotation in the layout of HandModel::to_vec.
  for (std::size_t f = 1; f < kFingerCount; ++f) {
    const FingerModel& m = model.finger(f);
    const std::size_t base = finger_param_offset(f);
    for (int i = 0; i < 3; ++i) out.emplace_back(base + 5 + i, 2.0 * (m.emf_rx_pos[i] - target[i]) / sq(s.sigma_rx_pos));
    for (int i = 0; i < 3; ++i) out.emplace_back(base + 8 + i, 2.0 * m.emf_rx_rpy[i] / sq(s.sigma_rx_rot));
  }
  return out;
}

double skeleton_ratio_cost(const HandModel& model, const HandModel& base, bool legacy_meta_ratio, double sigma) {
  // The small addend keeps the weight finite: a sigma of 0 gives 1e12 instead of a division by
  // zero.
  const double w = 1.0 / (sq(sigma) + 1e-12);
  const auto length = [](const FingerModel& f) { return f.bones.proximal + f.bones.middle + f.bones.distal; };
  double sum = 0.0, total = 0.0, total0 = 0.0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerModel& m = model.finger(f);
    const FingerModel& m0 = base.finger(f);
    const double l = length(m), l0 = length(m0);
    total += l;
    total0 += l0;
    // A digit of no length has no shares to compare. Its length has already gone into the totals,
    // so the second part still sees it.
    if (l < 1e-12 || l0 < 1e-12) continue;
    // Shares of the digit's own length: bones of 50, 30, 20 and of 55, 33, 22 both give 0.5, 0.3,
    // 0.2, so scaling one digit evenly costs nothing here.
    sum += w * sq(m.bones.proximal / l - m0.bones.proximal / l0);
    sum += w * sq(m.bones.middle / l - m0.bones.middle / l0);
    sum += w * sq(m.bones.distal / l - m0.bones.distal / l0);
    if (legacy_meta_ratio) {
      sum += w * sq(m.meta_pos.z() / l - m0.meta_pos.z() / l0);
      sum += w * sq(m.meta_pos.x() / l - m0.meta_pos.x() / l0);
    }
  }
  // Compares each digit's share of the summed length of all five. Scaling all digits together
  // stays free, while lengthening a single one now costs.
  if (total > 1e-12 && total0 > 1e-12) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      sum += w * sq(length(model.finger(f)) / total - length(base.finger(f)) / total0);
    }
  }
  return sum;
}

std::array<double, 5> emf_base_distances(const HandModel& model) {
  const Vec3 b = pose_inverse(model.emf_tx_pos, model.emf_tx_rpy).pos;
  // The order is index to pinky, then wrist, to match kBaseRef. Distances ignore y, and the hand
  // origin counts as the wrist.
  std::array<double, 5> d{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec3& m = model.fingers[i].meta_pos;
    d[i] = std::sqrt(sq(b.x() - m.x()) + sq(b.z() - m.z()));
  }
  d[4] = std::sqrt(sq(b.x()) + sq(b.z()));
  return d;
}

// ----- the whole cost ----------------------------------------------------------------------------

CostAndGradient cost_gradient(std::span<const double> x, const HandModel& base, std::span<const CalibPose> poses,
                              const CostSigmas& s, const JointLimits& limits) {
  // Has to come before the next check, which subtracts NUM_PARAMS from an unsigned size and would
  // wrap on a shorter vector.
  GAUGE_EXPECT(x.size() >= NUM_PARAMS, "the decision vector needs the 61 hand parameters");
  // The division rounds down: 103 values allow two poses, 100 only one.
  GAUGE_EXPECT(poses.size() <= (x.size() - NUM_PARAMS) / kHandAngles, "more poses than angle slices");
  CostAndGradient out;
  // Zeroed because the terms below add to it. Angle slices beyond the given poses keep a zero
  // gradient.
  out.gradient.assign(x.size(), 0.0);
  std::vector<double>& grad = out.gradient;
  double& cost = out.cost;

  // from_vec accepts exactly the hand parameters, so they are cut from the front of x. The
  // perturbed copies in the difference helpers start from this array too.
  Params params{};
  std::copy_n(x.begin(), NUM_PARAMS, params.begin());
  const HandModel model = HandModel::from_vec(base, params);
  static const auto kAllParams = all_params();
  static const auto kAllAngles = all_angles();
  // The factor 2 from differentiating a square is folded into the weights.
  const double w_pos = 2.0 / sq(s.sigma_emf_pos), w_rot = 2.0 / sq(s.sigma_emf_rot);

  for (std::size_t k = 0; k < poses.size(); ++k) {
    const CalibPose& pose = poses[k];
    const std::size_t offset = pose_angle_offset(k);
    PoseAngles theta{};
    std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(offset), kHandAngles, theta.begin());

    // 1. Coil fit, with the closed-form Jacobian.
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      // The two offsets make the Jacobian's indices point straight into x, so its entries can be
      // added to grad as they are.
      const CoilJacobian cj = coil_jacobian(model, f, finger_angles(theta, f), finger_param_offset(f),
                                            offset + finger_angle_offset(f));
      const Pose& coil = cj.fk.frames[5];
      const Vec3 d = coil.position - pose.observations[f].position;
      const Vec3 r = rotation_log(coil.rotation * pose.observations[f].rotation.transpose());
      cost += d.squaredNorm() / sq(s.sigma_emf_pos) + r.squaredNorm() / sq(s.sigma_emf_rot);
      for (const SparseEntry& e : cj.d_position) {
        GAUGE_EXPECT(e.index < grad.size(), "Jacobian index outside the decision vector");
        grad[e.index] += w_pos * e.value.dot(d);
      }
      for (const SparseEntry& e : cj.d_rotation) {
        GAUGE_EXPECT(e.index < grad.size(), "Jacobian index outside the decision vector");
        // The rotation columns are root-frame axes that turn the coil from the left, the side on
        // which r is defined. Such a turn changes half the squared length of r by axis dot r, so
        // no derivative of rotation_log is needed.
        grad[e.index] += w_rot * e.value.dot(r);
      }
    }

    // 2. Reference angles.
    if (pose.theta_ref) {
      GAUGE_EXPECT(pose.theta_ref->size() >= kHandAngles, "theta_ref needs 21 values");
      for (std::size_t i = 0; i < kHandAngles; ++i) {
        const double e = theta[i] - (*pose.theta_ref)[i];
        cost += sq(e) / sq(s.sigma_theta_ref);
        grad[offset + i] += 2.0 * e / sq(s.sigma_theta_ref);
      }
    }

    // 3. Hyperextension.
    cost += hyperextension_cost(theta, limits, s.sigma_hyperext);
    for (auto [i, g] : hyperextension_gradient(theta, limits, s.sigma_hyperext)) grad[offset + i] += g;

    // 4. The pose's own shape priors.
    const auto mcp_x = [&](const HandModel& m, std::span<const double> a) { return mcp_x_zero_cost(m, a, s.sigma_mcp_x_zero); };
    if (pose.name == "palmFlat") {
      // The three terms share one function so that each perturbed model is built once for all of
      // them.
      const auto palm = [&](const HandModel& m, std::span<const double> a) {
        return coplanar_cost(m, a, s.sigma_coplanar) + orientation_cost(m, a, s.sigma_orientation) + mcp_x(m, a);
      };
      cost += palm(model, theta);
      add_forward_differences(palm, base, params, model, theta, kAllAngles, offset, kAllParams, grad);
    } else if (pose.name == "tableTop") {
      cost += tabletop_theta_cost(theta, s.sigma_tabletop_theta);
      for (std::size_t f = 1; f < kFingerCount; ++f) {
        for (std::size_t j = 0; j < 4; ++j) {
          const std::size_t i = finger_angle_offset(f) + j;
          const double target = j == 0 ? kHalfPi : 0.0;
          // Closed-form slope of tabletop_theta_cost, which reads no model parameter. Only the
          // mcp_x part below needs differences.
          grad[offset + i] += 2.0 * (theta[i] - target) / sq(s.sigma_tabletop_theta);
        }
      }
      cost += mcp_x(model, theta);
      add_forward_differences(mcp_x, base, params, model, theta, kAllAngles, offset, kAllParams, grad);
    } else if (const auto target = pinch_target(pose.name)) {
      const auto pinch = [&](const HandModel& m, std::span<const double> a) {
        return pinch_cost(m, a, *target, s.sigma_contact);
      };
      cost += pinch(model, theta);
      // The thumb's five angles and the target's four. No other digit moves the two points, so 9
      // differences do the work of 21.
      std::array<std::size_t, 9> angles{};
      for (std::size_t j = 0; j < 5; ++j) angles[j] = j;
      for (std::size_t j = 0; j < 4; ++j) angles[5 + j] = finger_angle_offset(*target) + j;
      add_forward_differences(pinch, base, params, model, theta, angles, offset, kAllParams, grad);
    }
  }

  // 5. Finger coil offsets towards the centre of their bounds.
  cost += emf_rx_range_cost(model, s);
  for (auto [i, g] : emf_rx_range_gradient(model, s)) grad[i] += g;

  // 6. Transmitter placement against the knuckles and the wrist.
  const auto base_terms = [&](const HandModel& m) { return emf_base_terms(m, s); };
  cost += base_terms(model);
  // The six transmitter values and the knuckle x and z of the four fingers; 17 follows the
  // transmitter's 6 and the thumb's 11. If emf_base_terms comes to read another parameter, its
  // index must be added here.
  static constexpr std::array<std::size_t, 14> kBaseParams = {0, 1, 2, 3, 4, 5, 17, 18, 28, 29, 39, 40, 50, 51};
  add_model_differences(base_terms, base, params, model, kBaseParams, grad);

  // 7-9. The transmitter's rotation towards zero, its x position and pitch towards the start.
  for (std::size_t i = 3; i < 6; ++i) {
    cost += sq(x[i]) / sq(s.sigma_emf_tx_rpy);
    grad[i] += 2.0 * x[i] / sq(s.sigma_emf_tx_rpy);
  }
  if (usable_sigma(s.sigma_emf_tx_pos_x)) {
    const double e = x[0] - base.emf_tx_pos.x();
    cost += sq(e) / sq(s.sigma_emf_tx_pos_x);
    grad[0] += 2.0 * e / sq(s.sigma_emf_tx_pos_x);
  }
  if (usable_sigma(s.sigma_emf_tx_pitch)) {
    // Slot 4 also has the pull towards zero from the loop above, so with both active these terms
    // balance between zero and the starting pitch.
    const double e = x[4] - base.emf_tx_rpy.y();
    cost += sq(e) / sq(s.sigma_emf_tx_pitch);
    grad[4] += 2.0 * e / sq(s.sigma_emf_tx_pitch);
  }

  // 10. Skeleton proportions against the start.
  const auto ratio = [&](const HandModel& m) {
    return skeleton_ratio_cost(m, base, s.enable_legacy_skeleton_meta_ratio, s.sigma_skeleton_ratio);
  };
  cost += ratio(model);
  // Knuckle x and z and the three bone lengths, the first five slots of each digit's block. The
  // knuckle pair matters only with the legacy ratios; otherwise its differences come out zero.
  std::array<std::size_t, 25> ratio_params{};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    for (std::size_t j = 0; j < 5; ++j) ratio_params[5 * f + j] = finger_param_offset(f) + j;
  }
  add_model_differences(ratio, base, params, model, ratio_params, grad);
  return out;
}

}  // namespace zarn::gauge
