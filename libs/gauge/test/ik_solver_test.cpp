/*
 * Checks the inverse kinematics from the inside out: the small bounded QP behind each step, the
 * rotation logarithm and its derivative, the configuration checks, and then both solvers. The QP
 * is compared with an exhaustive search over the active bounds, the rotation functions with closed
 * forms and central differences. The solvers get coil poses made by forward kinematics from known
 * angles, so every such target can be reached. They keep state per finger, the current and the
 * previous angles, and a solve starts from what the last call left unless the test resets or sets
 * it.
 */
#include "zarn/gauge/algo/kinematics/ik_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <cmath>
#include <numbers>
#include <random>

#include "support.hpp"
#include "zarn/gauge/algo/rotation.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::gauge {
namespace ik_solver_test {  // its own names in the unity unit it shares
namespace {

// ----- the bounded QP against brute force ------------------------------------------------------

double objective(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& x) {
  // The matrices have a fixed size of 5, but only the leading n rows and columns belong to the
  // problem.
  return 0.5 * x.head(n).dot(h.topLeftCorner(n, n) * x.head(n)) + g.head(n).dot(x.head(n));
}

// The KKT point found by trying every split into free, at-lower and at-upper variables.
std::optional<QpVector> brute_force(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& lo,
                                    const QpVector& hi) {
  // Stays empty if no split passes the checks below, which the caller asserts against.
  std::optional<QpVector> best;
  // Three states per variable give 3^n splits: 9 for two variables, 243 for five.
  std::size_t combos = 1;
  for (std::size_t j = 0; j < n; ++j) combos *= 3;
  for (std::size_t c = 0; c < combos; ++c) {
    std::array<int, 5> side{};  // 0 free, 1 lower, 2 upper
    std::size_t code = c;
    // Reads c as a number in base 3, lowest digit first. For n = 2, c = 5 gives 5 % 3 = 2, upper,
    // and then 1, lower.
    for (std::size_t j = 0; j < n; ++j, code /= 3) side[j] = static_cast<int>(code % 3);
    QpVector x = QpVector::Zero();
    std::vector<std::size_t> free;
    for (std::size_t j = 0; j < n; ++j) {
      if (side[j] == 1) x[j] = lo[j];
      else if (side[j] == 2) x[j] = hi[j];
      else free.push_back(j);
    }
    if (!free.empty()) {
      Eigen::MatrixXd hf(free.size(), free.size());
      Eigen::VectorXd rhs(free.size());
      for (std::size_t a = 0; a < free.size(); ++a) {
        // Setting the gradient of the free variables to zero gives H_ff z = -g_f - H_fb x_b, so
        // the known share of the fixed variables moves to the right-hand side. With H = 2, g = -3
        // and a coupling of 1 to a variable held at 0.5, z = (3 - 0.5) / 2 = 1.25.
        rhs[a] = -g[free[a]];
        for (std::size_t k = 0; k < n; ++k) {
          if (side[k] != 0) rhs[a] -= h(free[a], k) * x[k];
        }
        for (std::size_t b = 0; b < free.size(); ++b) hf(a, b) = h(free[a], free[b]);
      }
      const Eigen::VectorXd z = hf.ldlt().solve(rhs);
      for (std::size_t a = 0; a < free.size(); ++a) x[free[a]] = z[a];
    }
    bool ok = true;
    // The gradient at the candidate point. Entries of x past n are zero, so they add nothing to
    // the first n rows, which are the ones read.
    const QpVector r = h * x + g;
    for (std::size_t j = 0; j < n && ok; ++j) {
      if (x[j] < lo[j] - 1e-9 || x[j] > hi[j] + 1e-9) ok = false;
      // At a lower bound the cost must not fall when x grows, so the gradient may not be negative;
      // at an upper bound the sign is reversed. The 1e-9 slack absorbs rounding.
      if (side[j] == 1 && r[j] < -1e-9) ok = false;
      if (side[j] == 2 && r[j] > 1e-9) ok = false;
    }
    // Several splits can describe the same point, for instance when a free variable lands on its
    // bound. Keeping the lowest objective settles which of them is returned.
    if (ok && (!best || objective(n, h, g, x) < objective(n, h, g, *best))) best = x;
  }
  return best;
}

TEST(QpIkStep, MatchesBruteForceKkt) {
  std::mt19937 rng(51);
  int checked = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    // The size runs through 1 to 5, so each gets 200 of the 1000 trials.
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 5);
    Eigen::Matrix<double, 5, 5> b;
    for (int i = 0; i < 25; ++i) b.data()[i] = test::uniform(rng, -1, 1);
    // B^T B plus a positive multiple of the identity is positive definite, so the minimum is
    // unique and the two methods can be compared point by point. The random factor varies the
    // scale of the problem.
    QpMatrix h = (b.transpose() * b + 0.05 * Eigen::Matrix<double, 5, 5>::Identity()) * test::uniform(rng, 0.1, 100);
    QpVector g, lo, hi;
    for (int j = 0; j < 5; ++j) {
      g[j] = test::uniform(rng, -50, 50);
      // Some boxes exclude zero, so the start point sits on a bound.
      const double a = test::uniform(rng, -1, 1), w = test::uniform(rng, 0.01, 1.5);
      // With a = 0.8 and w = 0.3 the box is 0.5 to 1.1, which does not contain zero.
      lo[j] = a - w;
      hi[j] = a + w;
    }
    const QpVector x = qp_ik_step(n, h, g, lo, hi);
    const auto want = brute_force(n, h, g, lo, hi);
    ASSERT_TRUE(want.has_value());
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(x[j], (*want)[j], 1e-7 * (1 + std::abs((*want)[j]))) << "trial " << trial;
    // Entries outside the problem must come back as exact zeros.
    for (std::size_t j = n; j < 5; ++j) EXPECT_EQ(x[j], 0.0);
    ++checked;
  }
  EXPECT_EQ(checked, 1000);
}

TEST(QpIkStep, FixedVariables) {
  // The identity matrix leaves the variables uncoupled, so each result can be worked out on its
  // own.
  QpMatrix h = QpMatrix::Identity();
  QpVector g = QpVector::Constant(-10.0);  // the unconstrained optimum is x = 10
  QpVector lo, hi;
  // Variable 0 has bounds 1e-9 apart, variables 1 and 3 have crossed bounds, and 2 and 4 are
  // ordinary boxes that stop at their upper bound.
  lo << 0.2, 0.5, -1, 0.3, -2;
  hi << 0.2 + 1e-9, 0.5 - 1e-8, 1, -0.4, 2;
  const QpVector x = qp_ik_step(5, h, g, lo, hi);
  EXPECT_DOUBLE_EQ(x[0], (0.2 + 0.2 + 1e-9) / 2);  // bounds within 1e-9: their midpoint
  EXPECT_EQ(x[1], 0.5 - 1e-8);                       // lower above upper: min(upper, max(lower, 0))
  EXPECT_EQ(x[2], 1.0);
  EXPECT_EQ(x[3], -0.4);                             // min(-0.4, max(0.3, 0))
  EXPECT_EQ(x[4], 2.0);
  // Every variable fixed: the fixed values after one multiplier check.
  QpVector flo = QpVector::Constant(-0.0), fhi;
  fhi << -0.1, 0.0, -0.3, 1e-10, -0.5;
  // Crossed bounds give the upper value, as in min(-0.1, max(0, 0)) = -0.1. Variable 3 has a box
  // 1e-10 wide and takes its midpoint, 5e-11.
  EXPECT_EQ(qp_ik_step(5, h, g, flo, fhi), (QpVector() << -0.1, 0.0, -0.3, 5e-11, -0.5).finished());
  // A singular reduced problem makes no step.
  EXPECT_EQ(qp_ik_step(2, QpMatrix::Zero(), g, QpVector::Constant(-1), QpVector::Constant(1)), QpVector::Zero());
}

// ----- rotation functions ----------------------------------------------------------------------

TEST(RotationLog, AgreesWithAxisAngle) {
  std::mt19937 rng(52);
  for (int i = 0; i < 200; ++i) {
    const Vec3 axis = test::random_vec(rng, -1, 1).normalized();
    // Stops just short of pi, because at pi an axis and its opposite describe the same rotation
    // and the logarithm is no longer unique.
    const double angle = test::uniform(rng, 0, std::numbers::pi - 1e-3);
    const Mat3 r = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    EXPECT_LT((rotation_log(r) - axis * angle).norm(), 1e-9);
  }
  EXPECT_EQ(rotation_log(Mat3::Identity()), Vec3::Zero());
}

TEST(RotationLog, HalfTurn) {
  Mat3 r;
  r << 1, 0, 0, 0, -1, 0, 0, 0, -1;  // pi about x
  const Vec3 w = rotation_log(r);
  // Both (pi, 0, 0) and (-pi, 0, 0) produce this matrix; the test pins the positive one.
  EXPECT_LT((w - Vec3(std::numbers::pi, 0, 0)).norm(), 1e-15);
  // At pi the error vector is the log of the transpose, not the negated log.
  const auto [e, theta] = rotation_error_vector(r, w);
  // A half turn is its own transpose, so its log comes back with the same sign; negating it would
  // give -pi about x.
  EXPECT_EQ(e, w);
  EXPECT_EQ(theta, std::numbers::pi);
  // The matrix is still a half turn, but a zero logarithm passed in must give a zero error and a
  // zero angle.
  const auto [e0, t0] = rotation_error_vector(r, Vec3::Zero());
  EXPECT_EQ(e0, Vec3::Zero());
  EXPECT_EQ(t0, 0.0);
}

TEST(LogJacobianInverse, IsTheDerivativeOfTheLog) {
  std::mt19937 rng(53);
  for (int i = 0; i < 50; ++i) {
    // Angles from 0.01 to 3 keep clear of the small-angle series and of the jump at pi, so the
    // differences below are smooth.
    const Vec3 omega = test::random_vec(rng, -1, 1).normalized() * test::uniform(rng, 0.01, 3);
    const Mat3 e_rel = Eigen::AngleAxisd(omega.norm(), omega.normalized()).toRotationMatrix();
    const auto [e, theta] = rotation_error_vector(e_rel, rotation_log(e_rel));
    const Mat3 m = log_jacobian_inverse(e, theta);
    // A small turn d applied on the left moves the log by M d.
    const double h = 1e-6;
    for (int k = 0; k < 3; ++k) {
      const Vec3 up = rotation_log(Eigen::AngleAxisd(h, Vec3::Unit(k)).toRotationMatrix() * e_rel);
      const Vec3 down = rotation_log(Eigen::AngleAxisd(-h, Vec3::Unit(k)).toRotationMatrix() * e_rel);
      // Column k holds the change of the logarithm for a small turn about axis k in the fixed
      // frame.
      EXPECT_LT(((up - down) / (2 * h) - m.col(k)).norm(), 1e-6) << "omega " << omega.transpose();
    }
  }
  // Below 1e-8 the series form: the identity plus half the skew matrix, to rounding.
  const Vec3 e = Vec3(1, -2, 0.5).normalized() * 0.5e-8;
  Mat3 want = Mat3::Identity();
  want(0, 1) = -0.5 * e.z(), want(0, 2) = 0.5 * e.y(), want(1, 2) = -0.5 * e.x();
  want(1, 0) = 0.5 * e.z(), want(2, 0) = -0.5 * e.y(), want(2, 1) = 0.5 * e.x();
  EXPECT_LT((log_jacobian_inverse(e, e.norm()) - want).norm(), 1e-16);
}

// ----- configuration ----------------------------------------------------------------------------

TEST(QpIkConfig, Validation) {
  // The default configuration must pass, since each case below starts from it and breaks chosen
  // fields.
  EXPECT_TRUE(validate_qp_ik_config({}).has_value());
  struct Case {
    std::function<void(QpIkConfig&)> edit;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The messages are compared in full, including how numbers are printed: small and large values
  // appear without an exponent, so -1e-7 reads -0.0000001. NaN must be refused as well, although
  // every ordered comparison with it is false.
  const Case cases[] = {
      {[](QpIkConfig& c) { c.position_cost = -1; }, "QpIkConfig: position_cost must be >= 0 (got -1)"},
      {[&](QpIkConfig& c) { c.orientation_cost = nan; }, "QpIkConfig: orientation_cost must be >= 0 (got NaN)"},
      {[](QpIkConfig& c) { c.gain = 0; }, "QpIkConfig: gain must be in (0, 1] (got 0)"},
      {[](QpIkConfig& c) { c.gain = 1.5; }, "QpIkConfig: gain must be in (0, 1] (got 1.5)"},
      {[](QpIkConfig& c) { c.dt = 0; }, "QpIkConfig: dt must be > 0 (got 0)"},
      {[](QpIkConfig& c) { c.v_max = -0.25; }, "QpIkConfig: v_max must be >= 0 (got -0.25)"},
      {[](QpIkConfig& c) { c.lm_damping = -1e-7; }, "QpIkConfig: lm_damping must be >= 0 (got -0.0000001)"},
      {[](QpIkConfig& c) { c.global_damping = -1e20; },
       "QpIkConfig: global_damping must be >= 0 (got -100000000000000000000)"},
      {[](QpIkConfig& c) { c.rest_pose_weight = -std::numeric_limits<double>::infinity(); },
       "QpIkConfig: rest_pose_weight must be >= 0 (got -inf)"},
      {[](QpIkConfig& c) { c.rest_pose_weight_thumb_scale = -2; },
       "QpIkConfig: rest_pose_weight_thumb_scale must be >= 0 (got -2)"},
      {[](QpIkConfig& c) { c.temporal_smooth_weight = -20; }, "QpIkConfig: temporal_smooth_weight must be >= 0 (got -20)"},
      {[](QpIkConfig& c) { c.config_limit_gain = 1.25; }, "QpIkConfig: config_limit_gain must be in [0, 1] (got 1.25)"},
      // The first failing field in the fixed order wins.
      {[](QpIkConfig& c) { c.config_limit_gain = 2; c.position_cost = -3; }, "QpIkConfig: position_cost must be >= 0 (got -3)"},
  };
  for (const Case& c : cases) {
    QpIkConfig cfg;
    c.edit(cfg);
    auto r = validate_qp_ik_config(cfg);
    // Reading the error is only valid on a failed result, so the test stops here if a bad
    // configuration was accepted.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ----- the solvers -------------------------------------------------------------------------------

class IkSolverTest : public ::testing::Test {
 protected:
  // The order matters: the URDF is built from the model and the chains are read back from that
  // file. The targets and the URDF solver therefore share one geometry.
  void SetUp() override {
    model_ = *parse_skeleton_json(builtin_skeleton(false));
    path_ = dir_.file("hand.urdf", *build_urdf(base_urdf(), model_));
    chains_ = *load_hand_chains(path_);
  }

  // Reads the file written in SetUp and returns a solver with state of its own, so solvers within
  // one test do not affect each other.
  QpIkSolver urdf_solver(const QpIkConfig& cfg = {}) { return *QpIkSolver::from_urdf(path_, limits_, cfg); }

  // Angles within the limits, around the rest pose.
  std::vector<double> near_rest(std::mt19937& rng, std::size_t f, double spread) {
    std::vector<double> q = rest_pose(f, limits_, finger_joint_count(f));
    for (std::size_t j = 0; j < q.size(); ++j) {
      const JointLimit l = limits_.fingers[f][j];
      // The 0.02 rad margin keeps targets off the limits; std::clamp needs the lower edge not to
      // exceed the upper, so a range must be at least 0.04 rad wide.
      q[j] = std::clamp(q[j] + test::uniform(rng, -spread, spread), l.lower + 0.02, l.upper - 0.02);
    }
    return q;
  }

  std::pair<Vec3, RowMajorRotation> target_of(std::size_t f, const std::vector<double>& q) {
    // chain_fk stores its result in the chain itself, so each call overwrites the finger's end
    // pose; the return values are taken from it right after.
    chain_fk(chains_.fingers[f], q);
    const Mat3 r = chains_.fingers[f].end_pose.rotation.toRotationMatrix();
    RowMajorRotation rm;
    // Writes the matrix out row by row: i = 5 is row 1, column 2.
    for (int i = 0; i < 9; ++i) rm[i] = r(i / 3, i % 3);
    return {chains_.fingers[f].end_pose.translation, rm};
  }

  HandModel model_;
  JointLimits limits_ = default_joint_limits();
  test::TempDir dir_;
  std::filesystem::path path_;
  UrdfHandChains chains_;
};

TEST_F(IkSolverTest, ConvergesOnFkTargets) {
  std::mt19937 rng(54);
  QpIkConfig plain;  // without the priors the step is plain damped least squares
  plain.rest_pose_weight = 0;
  plain.temporal_smooth_weight = 0;
  // A high velocity bound leaves room for large steps, so the iterations are not held back by the
  // default limit.
  plain.v_max = 100;
  QpIkSolver exact = urdf_solver(plain);
  QpIkSolver tracking = urdf_solver();
  for (int trial = 0; trial < 20; ++trial) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " finger " << f);
      const auto q = near_rest(rng, f, 0.3);
      const auto [p, r] = target_of(f, q);
      // Both solvers go back to the rest pose before each target, so a result does not depend on
      // the finger's previous trial.
      exact.reset_all_fingers();
      const FingerIkResult e = exact.ik_solve(f, p, r, 200, plain.v_max);
      EXPECT_LT(e.position_error, 1e-8);
      EXPECT_LT(e.rotation_error, 1e-6);
      // With the default priors (rest pull, smoothing, velocity bound) a few frames on the same
      // target come within a few millimetres: the smoothing holds each frame near the last.
      tracking.reset_all_fingers();
      FingerIkResult t;
      // Each call continues from the angles the last one reached, as frames of a recording would,
      // and the result of the tenth is checked.
      for (int frame = 0; frame < 10; ++frame) t = tracking.robust_finger_solve(f, p, r, 40, 0.005);
      EXPECT_LT(t.position_error, 3e-3);
      EXPECT_LT(t.rotation_error, 0.05);
    }
  }
}

// A hand held still: every frame the same exact coil pose of random angles inside the limits (the middle 60% of
// each range), until the solve stands still. The smoothing only slows the way there; where it stops is the
// angles themselves. A rest pull at full weight stopped up to 0.14 rad off on the PIP and DIP joints.
TEST_F(IkSolverTest, HeldExactTargetsSolveBackToTheirAngles) {
  std::mt19937 rng(61);
  // The solver is not reset between trials, so each new target starts from where the finger
  // stopped on the one before.
  QpIkSolver s = urdf_solver();
  double worst = 0;
  for (int trial = 0; trial < 12; ++trial) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " finger " << f);
      std::vector<double> q(finger_joint_count(f));
      for (std::size_t j = 0; j < q.size(); ++j) {
        const JointLimit l = limits_.fingers[f][j];
        // Takes the middle of the range plus up to 60% of half its width. For limits -0.5 and 1.5
        // the largest value is 0.5 + 0.6 * 1 = 1.1.
        q[j] = (l.lower + l.upper) / 2 + test::uniform(rng, -0.6, 0.6) * (l.upper - l.lower) / 2;
      }
      const auto [p, r] = target_of(f, q);
      FingerIkResult res;
      // The huge start value means the first frame cannot pass for standing still.
      std::vector<double> last(q.size(), 1e9);
      int frame = 0;
      for (; frame < 3000; ++frame) {
        res = s.robust_finger_solve(f, p, r, 40, 0.005);
        double change = 0;
        for (std::size_t j = 0; j < q.size(); ++j) change = std::max(change, std::abs(res.angles[j] - last[j]));
        last = res.angles;
        // Stops once no joint moved by 1e-10 rad in a frame. If that never happens, frame reaches
        // 3000 and the check below fails.
        if (change < 1e-10) break;
      }
      EXPECT_LT(frame, 3000) << "never stood still";
      EXPECT_LT(res.position_error, 1e-8);
      // Compares the angles and not just the pose, since a bias from the priors could hide in a
      // small pose error. The worst joint over all trials is judged once at the end.
      for (std::size_t j = 0; j < q.size(); ++j) worst = std::max(worst, std::abs(res.angles[j] - q[j]));
    }
  }
  EXPECT_LT(worst, 1e-5) << "rad";
}

TEST_F(IkSolverTest, HandModelSolverConverges) {
  std::mt19937 rng(55);
  QpIkConfig cfg;  // the calibration's configuration
  cfg.dt = 1.0;
  QpIkConfig plain = cfg;
  // Without the two priors the tracking terms alone decide where the solve stops, so tight
  // tolerances are fair.
  plain.rest_pose_weight = 0;
  plain.temporal_smooth_weight = 0;
  auto solver = *HandModelIkSolver::create(model_, limits_, plain);
  auto with_priors = *HandModelIkSolver::create(model_, limits_, cfg);
  for (int trial = 0; trial < 20; ++trial) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto q = near_rest(rng, f, 0.3);
      // The target comes from the hand model's own chain and needs no URDF; positions go in as the
      // model states them, while the reported error is in metres.
      const FingerFk fk = finger_fk_root(model_, f, q);
      RowMajorRotation r;
      for (int i = 0; i < 9; ++i) r[i] = fk.frames[5].rotation(i / 3, i % 3);
      solver.reset_finger(f);
      const FingerIkResult e = solver.ik_solve(f, fk.frames[5].position, r, 200);
      EXPECT_LT(e.position_error, 1e-8);  // metres, from millimetres
      EXPECT_LT(e.rotation_error, 1e-6);
      with_priors.reset_finger(f);
      const FingerIkResult p = with_priors.ik_solve(f, fk.frames[5].position, r, 40);
      EXPECT_LT(p.position_error, 5e-3);  // one call: the smoothing term holds it near its start
    }
  }
}

TEST_F(IkSolverTest, ZeroIterationsAndMetTargets) {
  QpIkSolver s = urdf_solver();
  const std::vector<double> q = {0.1, 0.3, -0.1, 0.5};
  s.set_finger_angles(2, q);
  const auto [p, r] = target_of(2, {0.2, 0.3, 0.1, 0.5});
  // With no iterations the call only measures: it returns the start angles together with the
  // errors at that pose.
  const FingerIkResult none = s.ik_solve(2, p, r, 0, 1.0);
  EXPECT_EQ(none.angles, q);
  EXPECT_GT(none.position_error, 1e-3);
  EXPECT_GT(none.rotation_error, 0.05);
  EXPECT_EQ(std::vector<double>(s.angles(2).begin(), s.angles(2).end()), q);
  // The previous angles must equal the start of the call too, even though no step was taken.
  EXPECT_EQ(std::vector<double>(s.previous_angles(2).begin(), s.previous_angles(2).end()), q);

  // A target already met: no step at all.
  const auto [pm, rm] = target_of(2, q);
  // Sets other angles first, so any trace of them left in the solver would pull the result away
  // from q and show up in the exact comparison below.
  s.set_finger_angles(2, std::vector<double>{0.5, 0.0, 0.3, 0.3});
  s.set_finger_angles(2, q);
  const FingerIkResult met = s.ik_solve(2, pm, rm, 40, 1.0);
  EXPECT_EQ(met.angles, q);
  EXPECT_LT(met.position_error, 1e-8);
}

TEST_F(IkSolverTest, StepBoundsAndPreviousAngles) {
  QpIkConfig still;
  still.v_max = 0;
  QpIkSolver s = urdf_solver(still);
  const auto rest = std::vector<double>(s.rest(1).begin(), s.rest(1).end());
  const auto [p, r] = target_of(1, {1.0, 0.2, 0.8, 0.6});
  // The target is away from the rest pose, so the zero bound is what holds the finger still.
  const FingerIkResult res = s.ik_solve(1, p, r, 40, 0.0);
  EXPECT_EQ(res.angles, rest);  // every step bound is zero

  QpIkSolver moving = urdf_solver();
  const auto before = std::vector<double>(moving.angles(3).begin(), moving.angles(3).end());
  // The target was made for finger 1, so finger 3 need not reach it; the test needs movement and
  // correct bookkeeping, not convergence.
  const FingerIkResult m = moving.ik_solve(3, p, r, 10, moving.config().v_max);
  EXPECT_NE(m.angles, before);
  // The previous angles are those from the start of the whole call, not from its second to last
  // iteration.
  EXPECT_EQ(std::vector<double>(moving.previous_angles(3).begin(), moving.previous_angles(3).end()), before);
  EXPECT_EQ(std::vector<double>(moving.angles(3).begin(), moving.angles(3).end()), m.angles);
  // The velocity bound: no joint moved more than iterations * v_max * dt.
  for (std::size_t j = 0; j < 4; ++j) EXPECT_LE(std::abs(m.angles[j] - before[j]), 10 * std::numbers::pi / 120 + 1e-12);
}

TEST_F(IkSolverTest, RestTermSparesTheLongFingersDip) {
  QpIkConfig rest_only;
  // With the tracking costs and the smoothing at zero, the rest term is left as the one pull on
  // the joints, so any movement comes from it.
  rest_only.position_cost = 0;
  rest_only.orientation_cost = 0;
  rest_only.temporal_smooth_weight = 0;
  // Leaves the thumb's rest weight unscaled, so its pull is plain to see after a single step.
  rest_only.rest_pose_weight_thumb_scale = 1.0;
  rest_only.v_max = 100;
  QpIkSolver s = urdf_solver(rest_only);
  // Both tracking costs are zero, so this pose merely fills the arguments and has no influence on
  // the step.
  const auto [p, r] = target_of(1, {1.0, 0.2, 0.8, 0.6});
  const std::vector<double> start = {0.9, 0.3, 0.9, 0.9};
  s.set_finger_angles(1, start);
  const FingerIkResult f = s.ik_solve(1, p, r, 1, 100);
  // One iteration need not reach the rest pose; each of the first three joints only has to end
  // nearer to it than it began.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_LT(std::abs(f.angles[j] - s.rest(1)[j]), std::abs(start[j] - s.rest(1)[j]));
  // Joint 3 gets no rest pull at all, so it must keep its start value exactly.
  EXPECT_EQ(f.angles[3], start[3]);
  const std::vector<double> thumb_start = {0.5, 0.5, 0.5, 0.9, 0.9};
  s.set_finger_angles(0, thumb_start);
  const FingerIkResult t = s.ik_solve(0, p, r, 1, 100);
  // The thumb is not exempt: its last joint, index 4, moves towards rest like the others.
  EXPECT_LT(std::abs(t.angles[4] - s.rest(0)[4]), std::abs(thumb_start[4] - s.rest(0)[4]));
}

TEST_F(IkSolverTest, ConstructionFailures) {
  QpIkConfig bad;
  // The URDF at this path is valid, so the configuration is the only reason to fail, and the
  // validation message must come through unchanged.
  bad.dt = -1;
  auto s = QpIkSolver::from_urdf(path_, limits_, bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "QpIkConfig: dt must be > 0 (got -1)");
  auto missing = QpIkSolver::from_urdf(dir_.path() / "none.urdf", limits_, {});
  ASSERT_FALSE(missing.has_value());
  // Only the start of the message is compared, because the rest can depend on the path.
  EXPECT_TRUE(missing.error().message().starts_with("Failed to load URDF "));
  EXPECT_FALSE(HandModelIkSolver::create(model_, limits_, bad).has_value());
  // Construction starts every finger at its rest pose.
  const QpIkSolver ok = urdf_solver();
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // The comparison is exact: the rest pose is taken over as it is, with no solve in between.
    EXPECT_EQ(std::vector<double>(ok.angles(f).begin(), ok.angles(f).end()), rest_pose(f, limits_, finger_joint_count(f)));
  }
}

}  // namespace
}  // namespace ik_solver_test
}  // namespace zarn::gauge
