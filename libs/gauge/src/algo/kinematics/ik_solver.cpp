/*
 * Finds the joint angles that bring one finger's coil to a target pose, by repeated damped
 * least-squares steps held within joint range and speed. Each round of IkSolverState::solve
 * linearises the pose with the Jacobian, passes a small box-bounded problem to qp_ik_step and
 * shortens the resulting step until the fit is no worse. The two solvers differ in the kinematics
 * adapter and the length unit they supply. Each finger keeps its current and previous angles
 * between calls, so the order of calls affects the outcome.
 */
#include "zarn/gauge/algo/kinematics/ik_solver.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "contract.hpp"
#include "format.hpp"
#include "zarn/gauge/algo/rotation.hpp"

namespace zarn::gauge {
namespace {

// ----- configuration -------------------------------------------------------------------------

std::expected<void, Error> config_error(std::string_view field, std::string_view rule, double value) {
  return std::unexpected(Error("QpIkConfig: " + std::string(field) + " must be " + std::string(rule) + " (got " +
                               fmt::shortest(value) + ")"));
}

// ----- the bounded QP --------------------------------------------------------------------------

enum class VarState : std::uint8_t { Free, AtLower, AtUpper, Fixed };

// Solves H_FF z = rhs by Cholesky on the lower triangle; false when a pivot is not positive enough.
bool cholesky_solve(const QpMatrix& h, const std::array<std::size_t, 5>& free, std::size_t m,
                    std::array<double, 5>& rhs_to_z) {
  // `free` maps the m rows of the reduced system to rows of h. rhs_to_z carries the right-hand
  // side in and the solution out; on false it is untouched, because factorisation finishes before
  // the first write to it.
  double l[5][5] = {};
  for (std::size_t j = 0; j < m; ++j) {
    double d = h(free[j], free[j]);
    for (std::size_t k = 0; k < j; ++k) d -= l[j][k] * l[j][k];
    // For h = [[1, 1], [1, 1]] the first pivot is 1 and the second 1 - 1 = 0, so the matrix is
    // refused before anything is divided by that pivot's root.
    if (d <= 1e-12) return false;
    l[j][j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < m; ++i) {
      double v = h(free[i], free[j]);
      for (std::size_t k = 0; k < j; ++k) v -= l[i][k] * l[j][k];
      l[i][j] = v / l[j][j];
    }
  }
  double y[5];
  for (std::size_t i = 0; i < m; ++i) {
    double v = rhs_to_z[i];
    for (std::size_t k = 0; k < i; ++k) v -= l[i][k] * y[k];
    y[i] = v / l[i][i];
  }
  for (std::size_t ii = m; ii-- > 0;) {
    double v = y[ii];
    for (std::size_t k = ii + 1; k < m; ++k) v -= l[k][ii] * rhs_to_z[k];
    rhs_to_z[ii] = v / l[ii][ii];
  }
  return true;
}

}  // namespace

// The first failing test is the one reported. Zero is allowed for config_limit_gain; it makes both
// step bounds 0, so no joint moves.
std::expected<void, Error> validate_qp_ik_config(const QpIkConfig& c) {
  // Written so that a NaN fails every test.
  if (!(c.position_cost >= 0)) return config_error("position_cost", ">= 0", c.position_cost);
  if (!(c.orientation_cost >= 0)) return config_error("orientation_cost", ">= 0", c.orientation_cost);
  if (!(c.gain > 0 && c.gain <= 1)) return config_error("gain", "in (0, 1]", c.gain);
  if (!(c.dt > 0)) return config_error("dt", "> 0", c.dt);
  if (!(c.v_max >= 0)) return config_error("v_max", ">= 0", c.v_max);
  if (!(c.lm_damping >= 0)) return config_error("lm_damping", ">= 0", c.lm_damping);
  if (!(c.global_damping >= 0)) return config_error("global_damping", ">= 0", c.global_damping);
  if (!(c.rest_pose_weight >= 0)) return config_error("rest_pose_weight", ">= 0", c.rest_pose_weight);
  if (!(c.rest_pose_weight_thumb_scale >= 0)) {
    return config_error("rest_pose_weight_thumb_scale", ">= 0", c.rest_pose_weight_thumb_scale);
  }
  if (!(c.temporal_smooth_weight >= 0)) return config_error("temporal_smooth_weight", ">= 0", c.temporal_smooth_weight);
  if (!(c.config_limit_gain >= 0 && c.config_limit_gain <= 1)) {
    return config_error("config_limit_gain", "in [0, 1]", c.config_limit_gain);
  }
  return {};
}

// Minimises x'Hx/2 + g'x within the bounds by an active-set method: solve for the free variables
// with the others held, stop at the first bound met and hold that variable there. Once nothing
// blocks, one wrongly held variable is released and the search goes on. h must be symmetric, since
// the factorisation reads one triangle and the products use both. Entries from n on stay 0.
QpVector qp_ik_step(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& lower,
                    const QpVector& upper) {
  GAUGE_EXPECT(n <= 5, "qp_ik_step takes at most 5 variables");
  QpVector x = QpVector::Zero();
  std::array<VarState, 5> state{};
  for (std::size_t j = 0; j < n; ++j) {
    const double lo = lower[j], hi = upper[j];
    // Bounds cross when a joint is too far outside its range. With range 0 to 1.5, q = -0.3, limit
    // gain 0.5 and s = 0.05, lo is 0.15 and hi 0.05; the outer fmin lets hi win, so the joint
    // moves back by 0.05. Fixed variables are not released later.
    if (lo > hi + 1e-9) {
      state[j] = VarState::Fixed;
      x[j] = std::fmin(hi, std::fmax(lo, 0.0));
    } else if (hi - lo <= 1e-9) {
      state[j] = VarState::Fixed;
      x[j] = (lo + hi) / 2.0;
    } else {
      state[j] = VarState::Free;
      x[j] = std::fmin(hi, std::fmax(lo, 0.0));
    }
  }

  // Ends the search if rounding makes variables alternate between held and released: 28 passes for
  // n = 5.
  const std::size_t max_passes = 4 * n + 8;
  for (std::size_t pass = 1;; ++pass) {
    bool changed = false;
    std::array<std::size_t, 5> free{};
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (state[j] == VarState::Free) free[m++] = j;
    }
    if (m > 0) {
      std::array<double, 5> z{};
      for (std::size_t a = 0; a < m; ++a) {
        const std::size_t j = free[a];
        double rhs = -g[j];
        for (std::size_t k = 0; k < n; ++k) {
          if (state[k] != VarState::Free) rhs -= h(j, k) * x[k];
        }
        z[a] = rhs;
      }
      // If the factorisation fails, the free variables keep their present values and the pass goes
      // on to the multiplier check.
      if (cholesky_solve(h, free, m, z)) {
        double alpha = 1.0;
        std::optional<std::size_t> blocking;  // position in `free`
        bool to_upper = false;
        for (std::size_t a = 0; a < m; ++a) {
          const std::size_t j = free[a];
          const double delta = z[a] - x[j];
          double step = 0.0;
          bool up = false;
          if (delta > 1e-12) {
            // The fraction of the way to z at which this variable meets its bound. From x = 0
            // towards z = 0.4 with an upper bound of 0.1 it is 0.25, and the whole free set then
            // moves only a quarter of the way.
            step = (upper[j] - x[j]) / delta;
            up = true;
          } else if (delta < -1e-12) {
            step = (lower[j] - x[j]) / delta;
          } else {
            continue;
          }
          if (step < alpha) {
            alpha = step;
            blocking = a;
            to_upper = up;
          }
        }
        const double t = std::fmax(alpha, 0.0);
        for (std::size_t a = 0; a < m; ++a) x[free[a]] += t * (z[a] - x[free[a]]);
        if (blocking) {
          const std::size_t j = free[*blocking];
          x[j] = to_upper ? upper[j] : lower[j];
          state[j] = to_upper ? VarState::AtUpper : VarState::AtLower;
          changed = true;
        }
      }
    }
    if (!changed) {
      // Multipliers: free the bound variable whose bound pulls the wrong way the most.
      double largest = 0.0;
      // r is the gradient g + Hx. A negative entry at a lower bound, or a positive one at an upper
      // bound, means that moving inwards would lower the objective.
      std::array<double, 5> r{};
      for (std::size_t j = 0; j < n; ++j) {
        r[j] = g[j];
        for (std::size_t k = 0; k < n; ++k) r[j] += h(j, k) * x[k];
        if (!std::isnan(r[j])) largest = std::fmax(largest, std::abs(r[j]));
      }
      const double tolerance = 1e-9 * std::fmax(1.0, largest);
      std::optional<std::size_t> release;
      double worst = tolerance;
      for (std::size_t j = 0; j < n; ++j) {
        double violation = 0.0;
        if (state[j] == VarState::AtLower) violation = -r[j];
        else if (state[j] == VarState::AtUpper) violation = r[j];
        else continue;
        if (violation > worst) {
          worst = violation;
          release = j;
        }
      }
      if (!release) return x;
      state[*release] = VarState::Free;
      changed = true;
    }
    if (changed && pass >= max_passes) return x;
  }
}

// ----- the shared step algorithm ----------------------------------------------------------------

IkSolverState::IkSolverState(const JointLimits& limits, const QpIkConfig& config, double length_unit,
                             double input_scale, const std::array<std::size_t, kFingerCount>& joint_counts)
    : limits_(limits), config_(config), length_unit_(length_unit), input_scale_(input_scale) {
  // The length given to current here is what solve later takes as the joint count. The angles
  // start at 0; both solvers call reset in their constructors to load the rest pose.
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    fingers_[f].current.assign(joint_counts[f], 0.0);
    fingers_[f].previous = fingers_[f].current;
    fingers_[f].rest = rest_pose(f, limits_, joint_counts[f]);
  }
}

// With previous equal to current, the temporal term sees a finger without motion. Both must be at
// least as long as rest.
void IkSolverState::reset(std::size_t finger) {
  Finger& st = fingers_.at(finger);
  std::copy(st.rest.begin(), st.rest.end(), st.current.begin());
  std::copy(st.rest.begin(), st.rest.end(), st.previous.begin());
}

namespace {

struct Evaluation {
  Pose coil;
  Vec3 d = Vec3::Zero();      // target minus coil position
  Vec3 omega = Vec3::Zero();  // log of the relative rotation
  Vec3 e = Vec3::Zero();
  double theta = 0.0;
  double cost = 0.0;
};

Mat3 from_row_major(const RowMajorRotation& r) {
  Mat3 m;
  m << r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8];
  return m;
}

using Angles = std::array<double, kMaxFingerJoints>;

// The cost at and above which the rest pull acts in full: about 3.3 mm of coil error at the default weights,
// short of the 5 mm at which the robust solve retries.
constexpr double kRestFadeCost = 1.0;

}  // namespace

// Kinematics supplies evaluate(f, q) and jacobian(f), where jacobian describes the pose of the
// latest evaluate. The stored angles are written only at the end, so trials stay in local arrays.
// A max_iterations of 0 takes no step and just measures the stored angles.
template <class Kinematics>
FingerIkResult IkSolverState::solve(Kinematics& kin, std::size_t f, const Vec3& p_t, const RowMajorRotation& target_rot,
                                    std::size_t max_iterations, double v_limit) {
  Finger& st = fingers_.at(f);
  const std::size_t n = st.current.size();
  GAUGE_EXPECT(n <= kMaxFingerJoints, "a finger has at most 5 joints");
  const QpIkConfig& c = config_;
  const Mat3 r_t = from_row_major(target_rot);
  Angles q{}, q0{}, qp{};
  std::copy(st.current.begin(), st.current.end(), q.begin());
  q0 = q;
  std::copy(st.previous.begin(), st.previous.end(), qp.begin());
  const std::vector<JointLimit>& limits = limits_.fingers[f];
  // Limits one round, not the whole call: at s = 0.05, three accepted steps can turn a joint by
  // 0.15.
  const double s = v_limit * c.dt;
  const double k = 1000.0 * length_unit_;  // model units to millimetres
  const double w_rest = c.rest_pose_weight * (f == 0 ? c.rest_pose_weight_thumb_scale : 1.0);
  const bool rest_on = w_rest > 0 && c.rest_pose_weight > 0;
  // With no error terms there is no fit for the rest pull to spoil, so it does not fade.
  const bool rest_fades = c.position_cost > 0 || c.orientation_cost > 0;
  const bool temporal_on = c.temporal_smooth_weight > 0 && n > 0;
  const std::span<const double> q_span(q.data(), n);

  const auto evaluate = [&](const Angles& at) {
    Evaluation ev;
    ev.coil = kin.evaluate(f, std::span<const double>(at.data(), n));
    ev.d = p_t - ev.coil.position;
    const Mat3 e_rel = ev.coil.rotation.transpose() * r_t;
    ev.omega = rotation_log(e_rel);
    std::tie(ev.e, ev.theta) = rotation_error_vector(e_rel, ev.omega);
    ev.cost = (c.position_cost * k * ev.d).squaredNorm() + (c.orientation_cost * ev.omega).squaredNorm();
    return ev;
  };

  std::optional<Evaluation> reported;  // the last accepted evaluation, else the one at entry
  if (max_iterations > 0) {
    Evaluation cur = evaluate(q);
    reported = cur;
    std::size_t i = 0;
    while (true) {
      // A non-finite cost can only occur at entry, since accepted trials are finite; the entry
      // angles are then kept. The other exit needs both an angle below 1e-6 and a distance below
      // 1e-8 m.
      if (!std::isfinite(cur.cost) || (cur.theta < 1e-6 && cur.d.norm() * length_unit_ < 1e-8)) break;

      // This matches q, because the loop returns here only after an accepted trial, which was the
      // last pose evaluated.
      const RootJacobian jac = kin.jacobian(f);
      const Mat3 m = log_jacobian_inverse(cur.e, cur.theta);
      // The Jacobian's axes are in the root frame, but omega belongs to R' * R_t, so R' first
      // brings each axis into the coil frame.
      const Mat3 mrt = m * cur.coil.rotation.transpose();
      Eigen::Matrix<double, 6, 5> a = Eigen::Matrix<double, 6, 5>::Zero();
      for (std::size_t j = 0; j < n; ++j) {
        const auto col = static_cast<Eigen::Index>(j);
        a.block<3, 1>(0, col) = -jac.block<3, 1>(0, col) * k * c.position_cost;
        a.block<3, 1>(3, col) = -(mrt * jac.block<3, 1>(3, col)) * c.orientation_cost;
      }
      // a is the derivative of the weighted error and eps is -gain times that error. Minimising |a
      // * dq - eps|² thus asks a step to remove only the fraction gain: at 0.5, half of the
      // linearised error.
      Eigen::Matrix<double, 6, 1> eps;
      eps << k * c.position_cost * cur.d, c.orientation_cost * cur.omega;
      eps *= -c.gain;
      const double lambda = c.lm_damping * eps.squaredNorm() + c.global_damping;

      QpMatrix h = a.transpose() * a;
      h.diagonal().array() += lambda;
      QpVector g = -(a.transpose() * eps);
      QpVector lower = QpVector::Zero(), upper = QpVector::Zero();
      // The rest pull only settles what the target leaves open. At full weight it would also act at an exact
      // fit, where nothing opposes it but the target's pull, halved by the gain; along the PIP/DIP split that a
      // fingertip pose barely fixes (a squared singular value of the weighted Jacobian of 1.5 to 7 against the
      // weight of 1) that balance sits up to 0.14 rad from the true angles. So it fades with the cost below
      // kRestFadeCost and is gone when the target is met.
      const double w_rest_now = rest_fades ? w_rest * std::fmin(1.0, cur.cost / kRestFadeCost) : w_rest;
      for (std::size_t j = 0; j < n; ++j) {
        // The DIP joint of the long fingers follows the PIP joint and gets no rest pull.
        if (rest_on && !(f != 0 && j == 3)) {
          h(j, j) += w_rest_now;
          g[j] += w_rest_now * (q[j] - (j < st.rest.size() ? st.rest[j] : 0.0));
        }
        if (temporal_on) {
          // Penalises the second difference q + dq - 2 * q0 + qp, which favours steady motion
          // across calls: qp = 0.1 and q0 = 0.2 pull the joint towards 0.3.
          h(j, j) += c.temporal_smooth_weight;
          g[j] += c.temporal_smooth_weight * (q[j] - 2.0 * q0[j] + qp[j]);
        }
        const JointLimit lim = j < limits.size() ? limits[j] : JointLimit{-std::numbers::pi, std::numbers::pi};
        // At a config_limit_gain of 0.5, a joint 0.2 short of its upper limit may close 0.1 in
        // this round, or s if that is less.
        lower[j] = std::fmax((lim.lower - q[j]) * c.config_limit_gain, -s);
        upper[j] = std::fmin((lim.upper - q[j]) * c.config_limit_gain, s);
      }
      const QpVector dq = qp_ik_step(n, h, g, lower, upper);

      // Only the pose cost is tested, so a step that suits the rest or temporal term but worsens
      // the fit is refused. The small allowance admits steps whose cost is equal up to rounding.
      const double threshold = cur.cost + std::fmax(std::abs(cur.cost), 1.0) * 1e-12;
      bool accepted = false;
      double alpha = 1.0;
      // Tries the step at full, 1/2, 1/4 and 1/8 length. Each trial counts towards max_iterations,
      // so there can be fewer rounds than that number.
      for (int trial = 0; trial < 4; ++trial, alpha *= 0.5) {
        Angles q_try = q;
        for (std::size_t j = 0; j < n; ++j) q_try[j] = q[j] + alpha * dq[j];
        Evaluation ev = evaluate(q_try);
        ++i;
        if (std::isfinite(ev.cost) && ev.cost <= threshold) {
          q = q_try;
          cur = ev;
          reported = ev;
          accepted = true;
          break;
        }
        if (i >= max_iterations) break;
      }
      if (!accepted || i >= max_iterations) break;
    }
  }

  // Evaluated again because the last trial may have been refused, which leaves the kinematics at
  // angles that were not kept.
  const Pose final_pose = kin.evaluate(f, q_span);
  if (!reported) reported = evaluate(q);
  FingerIkResult result;
  result.angles.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  result.position_error = length_unit_ * (p_t - final_pose.position).norm();
  result.rotation_error = reported->theta;
  // current still holds the entry angles here, so they must move to previous before q overwrites
  // them. A call that accepts no step leaves the two equal.
  st.previous = st.current;
  std::copy(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n), st.current.begin());
  return result;
}

namespace {

struct UrdfKinematics {
  // A reference, so evaluate updates the solver's own chains and jacobian then reads what it left
  // there.
  UrdfHandChains& hand;

  Pose evaluate(std::size_t f, std::span<const double> q) {
    FingerChain& chain = hand.fingers[f];
    chain_fk(chain, q);
    return {chain.end_pose.rotation.toRotationMatrix(), chain.end_pose.translation};
  }
  RootJacobian jacobian(std::size_t f) const { return chain_jacobian(hand, f); }
};

struct ModelKinematics {
  HandModelFk& fk;

  Pose evaluate(std::size_t f, std::span<const double> q) {
    fk.set_angles(f, q);
    return fk.end_pose(f);
  }
  RootJacobian jacobian(std::size_t f) const { return fk.root_jacobian(f); }
};

std::array<std::size_t, kFingerCount> chain_dofs(const UrdfHandChains& chains) {
  std::array<std::size_t, kFingerCount> dofs{};
  for (std::size_t f = 0; f < kFingerCount; ++f) dofs[f] = chains.fingers[f].dof;
  return dofs;
}

}  // namespace

// ----- URDF chains -----------------------------------------------------------------------------

QpIkSolver::QpIkSolver(UrdfHandChains chains, const JointLimits& limits, const QpIkConfig& config)
    : IkSolverState(limits, config, 1.0, 1.0, chain_dofs(chains)), chains_(std::move(chains)) {
  // The base class is initialised first, so chain_dofs reads chains before they are moved into
  // chains_.
  reset_all_fingers();
}

std::expected<QpIkSolver, Error> QpIkSolver::from_urdf(const std::filesystem::path& path, const JointLimits& limits,
                                                       const QpIkConfig& config) {
  if (auto ok = validate_qp_ik_config(config); !ok) return std::unexpected(ok.error());
  auto chains = load_hand_chains(path);
  if (!chains) return std::unexpected(chains.error());
  return QpIkSolver(std::move(*chains), limits, config);
}

FingerIkResult QpIkSolver::ik_solve(std::size_t finger, const Vec3& target_pos, const RowMajorRotation& target_rot,
                                    std::size_t max_iterations, double v_limit) {
  UrdfKinematics kin{chains_};
  return solve(kin, finger, target_pos, target_rot, max_iterations, v_limit);
}

FingerIkResult QpIkSolver::robust_finger_solve(std::size_t finger, const Vec3& target_pos,
                                               const RowMajorRotation& target_rot, std::size_t first_iterations,
                                               double threshold) {
  // A NaN error compares as above the threshold, and ties keep the earlier result.
  const auto within = [&](const FingerIkResult& r) { return r.position_error <= threshold; };
  const auto better = [](const FingerIkResult& candidate, const FingerIkResult& best) {
    return best.position_error > candidate.position_error;
  };
  const std::vector<double> start = fingers_.at(finger).current;
  FingerIkResult r = ik_solve(finger, target_pos, target_rot, first_iterations, config_.v_max);
  // Each retry begins at the same saved angles, with a budget of 36 evaluations and a higher speed
  // limit. set_finger_angles also drops the motion history, so only the first attempt uses the
  // real previous angles.
  for (double speed : {2.0, 4.0}) {
    if (within(r)) break;
    set_finger_angles(finger, start);
    FingerIkResult retry = ik_solve(finger, target_pos, target_rot, 36, speed * config_.v_max);
    if (better(retry, r)) r = std::move(retry);
  }
  // The last attempt need not be the best, so the chosen angles are written back over whatever it
  // stored.
  set_finger_angles(finger, r.angles);
  return r;
}

// The number of angles given becomes the joint count of the next solve. The span must not view
// current itself, as assign does not accept a vector's own elements.
void QpIkSolver::set_finger_angles(std::size_t finger, std::span<const double> angles) {
  Finger& st = fingers_.at(finger);
  st.current.assign(angles.begin(), angles.end());
  st.previous = st.current;
}

void QpIkSolver::reset_all_fingers() {
  for (std::size_t f = 0; f < kFingerCount; ++f) reset(f);
}

// ----- hand model ------------------------------------------------------------------------------

HandModelIkSolver::HandModelIkSolver(const HandModel& model, const JointLimits& limits, const QpIkConfig& config)
    : IkSolverState(limits, config, 0.001, 1000.0, {5, 4, 4, 4, 4}), fk_(model) {
  // Model lengths are in millimetres here: length_unit_ = 0.001 makes the factor k in solve 1 and
  // position_error come out in metres. The joint counts match the angles that the model's forward
  // kinematics requires.
  for (std::size_t f = 0; f < kFingerCount; ++f) reset_finger(f);
}

std::expected<HandModelIkSolver, Error> HandModelIkSolver::create(const HandModel& model, const JointLimits& limits,
                                                                  const QpIkConfig& config) {
  if (auto ok = validate_qp_ik_config(config); !ok) return std::unexpected(ok.error());
  return HandModelIkSolver(model, limits, config);
}

FingerIkResult HandModelIkSolver::ik_solve(std::size_t finger, const Vec3& target_pos,
                                           const RowMajorRotation& target_rot, std::size_t max_iterations) {
  ModelKinematics kin{fk_};
  return solve(kin, finger, target_pos, target_rot, max_iterations, config_.v_max);
}

void HandModelIkSolver::reset_finger(std::size_t finger) { reset(finger); }

}  // namespace zarn::gauge
