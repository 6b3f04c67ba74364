/*
 * Checks the hand model's kinematics and dynamics against independent calculations: gravity
 * torques summed body by body, inverse dynamics under unit accelerations, and central differences
 * of the body poses. The dynamics tests build their state with `at`, so that poses, Jacobians and
 * torques belong to the same posture. Other tests cover the projection of task frames, which
 * yields frames or an error text, and the conversion of quaternions. Bodies and joints share one
 * numbering, four in a row per finger with the thumb first, so body 3 ends the thumb and body 19
 * the little finger.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <random>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

namespace zarn::doctor::opposition {
namespace {

// The same seed repeats the same posture within one build. The standard does not fix the numbers
// that uniform_real_distribution draws, so expectations must hold for any angles in the range and
// not for particular ones.
JointVector random_posture(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> angle(-0.8, 0.8);
  JointVector q;
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = angle(rng);
  return q;
}

// The update has to come last: it brings the values derived from q and qd in line with the joint
// values just assigned.
OppositionModelState at(const OppositionHandModel& model, const JointVector& q, const JointVector& qd = JointVector::Zero()) {
  OppositionModelState st = model_state_for(model, false);
  st.q = q;
  st.qd = qd;
  update_model_state(st);
  return st;
}

// The initialiser is positional, so the order lateral, longitudinal, depth must follow the members
// of TaskPointOffsets.
TaskPointOffsets baked(const OppositionHandModel& m) {
  return {m.baked_lateral_offsets, m.baked_longitudinal_offsets, m.baked_depth_offsets};
}

TEST(OppositionModel, TheBaseHalfTurnNegatesYAndZOfTheFirstThumbBody) {
  const OppositionModelState st = model_for_side(HandSide::left);
  EXPECT_TRUE(body_position(st, 0).isApprox(Vec3(0.017208, 0.008138, 0.01646), 1e-12));
  EXPECT_FALSE(st.side);
  EXPECT_TRUE(model_for_side(HandSide::right).side);
  for (std::size_t i = 0; i < kJoints; ++i) EXPECT_EQ(st.joint_index_map[i], i);
}

TEST(OppositionModel, BiasTorquesAtRestAreTheGravityTorquesAndDoubleWithTheMasses) {
  const JointVector q = random_posture(1);
  const OppositionModelState st = at(left_hand_model(), q);
  // With qd at zero no velocity terms remain, so the bias torques are just those that hold the
  // bodies up against gravity: minus the sum of J^T * (m * g), with J taken at each centre of
  // mass.
  const Vec3 g(0, 0, -9.81);
  JointVector gravity = JointVector::Zero();
  for (std::size_t b = 0; b < kJoints; ++b) {
    const ModelBody& body = left_hand_model().bodies[b];
    const Vec3 c = body_position(st, b) + body_rotation(st, b) * Vec3(body.com[0], body.com[1], body.com[2]);
    // Only the point part of the Jacobians is used, so the direction passed in, UnitX, has no
    // influence on the sum.
    gravity -= point_jacobian(st, b, c, Vec3::UnitX()).point.transpose() * (body.mass * g);
  }
  EXPECT_TRUE(st.bias_torques.isApprox(gravity, 1e-10)) << st.bias_torques.transpose() << "\n" << gravity.transpose();

  static OppositionHandModel heavy = left_hand_model();
  // Works on a copy, so the masses that other tests read stay as they are. Torques at rest are
  // linear in the masses, hence the exact factor of 2.
  for (ModelBody& b : heavy.bodies) b.mass *= 2;
  EXPECT_TRUE(at(heavy, q).bias_torques.isApprox(2 * st.bias_torques, 1e-12));
}

TEST(OppositionModel, MassMatrixIsSymmetricDecoupledAcrossFingersAndMatchesNewtonEuler) {
  static OppositionHandModel weightless = left_hand_model();
  // Without gravity and velocity, inverse dynamics reduces to M * qdd, and a unit acceleration of
  // joint j yields column j of the mass matrix.
  weightless.gravity = {0, 0, 0};
  const OppositionModelState st = at(weightless, random_posture(2));
  const Eigen::MatrixXd m = mass_matrix(st);
  EXPECT_TRUE(m.isApprox(m.transpose(), 1e-14));
  // Joints 0 and 4, like 3 and 7, sit on different fingers and move no common body, so the entry
  // must be exactly 0 and not merely small.
  EXPECT_EQ(m(0, 4), 0.0);
  EXPECT_EQ(m(3, 7), 0.0);
  for (Eigen::Index j = 0; j < 20; ++j) {
    const double armature = weightless.bodies[static_cast<std::size_t>(j)].armature;
    // Joints 0, 1, 4, 8, 12 and 16 carry the larger value, the other fourteen the smaller one.
    EXPECT_EQ(armature, (j < 2 || j % 4 == 0) ? 0.0005 : 0.0002);
    const JointVector column = inverse_dynamics(st, JointVector::Zero(), JointVector::Unit(j));
    JointVector expected = m.col(j);
    expected[j] -= armature;  // the rotor inertia is the mass matrix's own, not the bodies'
    EXPECT_TRUE(column.isApprox(expected, 1e-9)) << "joint " << j;
  }
}

TEST(OppositionModel, JacobiansAgreeWithCentralDifferencesOfTheKinematics) {
  const JointVector q = random_posture(3);
  const Vec3 local_point(0.003, -0.002, -0.012), local_dir = Vec3(0.2, -0.9, -0.3).normalized();
  // Bodies 3, 7 and 19 end their fingers. Body 10 is the third of its finger, so this also checks
  // that joint 11, further out, does not move it.
  for (std::size_t body : {3U, 7U, 10U, 19U}) {
    const OppositionModelState st = at(left_hand_model(), q);
    // The Jacobian call takes the point and the direction in the base frame, so both are first
    // carried over from the body's own frame.
    const Vec3 p = body_position(st, body) + body_rotation(st, body) * local_point;
    const Vec3 d = body_rotation(st, body) * local_dir;
    const PointJacobians j = point_jacobian(st, body, p, d);
    for (Eigen::Index k = 0; k < 20; ++k) {
      // The truncation error of a central difference shrinks with h squared, about 1e-12 here,
      // while rounding adds about 1e-16 / 1e-6 = 1e-10. Both stay under the 1e-8 limit; a much
      // smaller h would let rounding grow.
      const double h = 1e-6;
      const OppositionModelState plus = at(left_hand_model(), q + h * JointVector::Unit(k));
      const OppositionModelState minus = at(left_hand_model(), q - h * JointVector::Unit(k));
      // The point is rebuilt from local_point in each posture because it is fixed to the body.
      // Using p for both would cancel the motion that is being measured.
      const Vec3 dp = (body_position(plus, body) + body_rotation(plus, body) * local_point -
                       body_position(minus, body) - body_rotation(minus, body) * local_point) / (2 * h);
      const Vec3 dd = (body_rotation(plus, body) * local_dir - body_rotation(minus, body) * local_dir) / (2 * h);
      EXPECT_LT((j.point.col(k) - dp).norm(), 1e-8) << "body " << body << " joint " << k;
      EXPECT_LT((j.direction.col(k) - dd).norm(), 1e-8) << "body " << body << " joint " << k;
    }
  }
}

TEST(OppositionModel, AThumbPadPointMovesWithTheThumbJointsOnly) {
  const OppositionModelState st = at(left_hand_model(), random_posture(4));
  const Vec3 pad = body_position(st, 3) + body_rotation(st, 3) * Vec3(0, -0.00490949, -0.025287);
  const PointJacobians j = point_jacobian(st, 3, pad, Vec3::UnitZ());
  EXPECT_GT(j.point.leftCols(4).cwiseAbs().minCoeff() + j.point.leftCols(4).norm(), 0.0);
  for (Eigen::Index c = 0; c < 4; ++c) EXPECT_GT(j.point.col(c).norm(), 0.0);
  // Columns 4 to 19 belong to the other fingers and must be exactly 0, both for the point and for
  // the direction.
  EXPECT_EQ(j.point.rightCols(16).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(j.direction.rightCols(16).cwiseAbs().maxCoeff(), 0.0);
}

TEST(OppositionModel, BodyPointsAreCentresOfMassAndTheDistalTips) {
  const OppositionModelState st = model_for_side(HandSide::left);
  const auto& m = left_hand_model();
  EXPECT_TRUE(body_point(st, 5).isApprox(body_position(st, 5) + body_rotation(st, 5) *
                                                                    Vec3(m.bodies[5].com[0], m.bodies[5].com[1],
                                                                         m.bodies[5].com[2])));
  // Body 7 = 4 * 1 + 3 is the last one of finger 1, so its point comes from tip_points[1]. Body 5
  // above is an inner body and uses its centre of mass.
  EXPECT_TRUE(body_point(st, 7).isApprox(body_position(st, 7) + body_rotation(st, 7) *
                                                                    Vec3(m.tip_points[1][0], m.tip_points[1][1],
                                                                         m.tip_points[1][2])));
}

TEST(OppositionModel, SelectedColumnsGoThroughTheJointMap) {
  const OppositionModelState st = model_for_side(HandSide::left);
  const Eigen::MatrixXd m = mass_matrix(st);
  // The joints are out of order on purpose: the result's columns follow the request, not the
  // numbering of the joints.
  const std::array<std::size_t, 3> joints{4, 0, 5};
  const Eigen::MatrixXd s = select_joint_columns(st, m, joints);
  ASSERT_EQ(s.cols(), 3);
  EXPECT_EQ(s.col(0), m.col(4));
  EXPECT_EQ(s.col(1), m.col(0));
  EXPECT_EQ(s.col(2), m.col(5));
}

TEST(OppositionModel, TaskFramesAcceptOnlyTheBakedOffsets) {
  const OppositionHandModel& m = left_hand_model();
  TaskPointOffsets near = baked(m);
  // A difference of 5e-13 m still counts as equal to the baked offset, which leaves room for
  // rounding.
  near.lateral[1] += 5e-13;
  EXPECT_TRUE(project_task_frames(m, near));
  const std::string geometry = "runtime task-point re-projection requires collision geometry; use baked offsets";
  const std::string invalid = "invalid task point offsets";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // A plain function pointer takes lambdas without captures only, so the NaN is handed in as an
    // argument.
    void (*change)(TaskPointOffsets&, double);
    std::string error;
  };
  // An offset that is usable but not baked gives the geometry error; a negative depth or a NaN is
  // invalid in itself. A depth of 0.0 therefore falls in the first group and -0.0004 in the
  // second.
  const Case cases[] = {
      {[](TaskPointOffsets& o, double) { o.lateral[1] = 0.011; }, geometry},
      {[](TaskPointOffsets& o, double) { o.longitudinal[4] = 0.002; }, geometry},
      {[](TaskPointOffsets& o, double) { o.depth[0] = 0.0; }, geometry},
      {[](TaskPointOffsets& o, double) { o.depth[2] = -0.0004; }, invalid},
      {[](TaskPointOffsets& o, double n) { o.longitudinal[3] = n; }, invalid},
      {[](TaskPointOffsets& o, double n) { o.lateral[0] = n; }, invalid},
      // The finiteness checks come before the comparison, whichever array differs first.
      {[](TaskPointOffsets& o, double n) {
         o.depth[1] = 0.5;
         o.lateral[4] = n;
       },
       invalid},
  };
  for (const Case& c : cases) {
    TaskPointOffsets o = baked(m);
    c.change(o, nan);
    const auto frames = project_task_frames(m, o);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error(), c.error);
  }
  TaskPointOffsets negative_zero = baked(m);
  // Negative zero compares equal to zero, so the sign bit alone must not cause a refusal.
  negative_zero.longitudinal[0] = -0.0;
  EXPECT_TRUE(project_task_frames(m, negative_zero));
}

TEST(OppositionModel, TheDefaultConfigurationProjectsOnBothSides) {
  const OppositionConfig c = default_opposition_config();
  const TaskPointOffsets offsets{c.task_point_lateral_m, c.task_point_longitudinal_m, c.task_point_depth_m};
  for (HandSide side : {HandSide::left, HandSide::right}) {
    const auto frames = project_task_frames(hand_model(side), offsets);
    ASSERT_TRUE(frames) << frames.error();
    const TaskFrame& thumb = (*frames)[0];
    EXPECT_EQ(thumb.body, 3U);
    EXPECT_NEAR(thumb.a1.norm(), 1.0, 1e-12);
    EXPECT_NEAR(thumb.a2.norm(), 1.0, 1e-12);
    // The lateral offset runs along a1 and the longitudinal one along a2. The thumb has 0.0045 m
    // and none along a2, the little finger 0.01 m and 0.001 m.
    EXPECT_TRUE(thumb.task_point.isApprox(thumb.pad_point + 0.0045 * thumb.a1));
    const TaskFrame& little = (*frames)[4];
    EXPECT_EQ(little.body, 19U);
    EXPECT_TRUE(little.task_point.isApprox(little.pad_point + 0.01 * little.a1 + 0.001 * little.a2));
  }
}

TEST(OppositionModel, DegenerateQuaternionsGiveTheIdentity) {
  // A quaternion of zero or NaN length cannot be normalised, so it falls back to no rotation
  // instead of spreading NaN.
  EXPECT_EQ(quat_to_rotation({0, 0, 0, 0}), Mat3::Identity());
  EXPECT_EQ(quat_to_rotation({std::nan(""), 0, 0, 0}), Mat3::Identity());
  // The scalar part comes first. (0, 2, 0, 0) is normalised to (0, 1, 0, 0), a half turn about x,
  // which keeps x and negates y and z.
  EXPECT_TRUE(quat_to_rotation({0, 2, 0, 0}).isApprox(Vec3(1, -1, -1).asDiagonal().toDenseMatrix()));
}

}  // namespace
}  // namespace zarn::doctor::opposition
