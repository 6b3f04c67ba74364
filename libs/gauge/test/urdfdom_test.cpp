// Built descriptions read by an independent URDF reader give the joints and limits ours sees.
#include <gtest/gtest.h>
#include <urdf_parser/urdf_parser.h>

#include <random>

#include "support.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::gauge {
namespace {

int their_type(UrdfJoint::Type t) {
  switch (t) {
    case UrdfJoint::Type::Fixed: return urdf::Joint::FIXED;
    case UrdfJoint::Type::Revolute: return urdf::Joint::REVOLUTE;
    case UrdfJoint::Type::Continuous: return urdf::Joint::CONTINUOUS;
    case UrdfJoint::Type::Prismatic: return urdf::Joint::PRISMATIC;
    case UrdfJoint::Type::Floating: return urdf::Joint::FLOATING;
    case UrdfJoint::Type::Planar: return urdf::Joint::PLANAR;
  }
  return urdf::Joint::UNKNOWN;
}

void expect_same(const std::string& text) {
  const urdf::ModelInterfaceSharedPtr theirs = urdf::parseURDF(text);
  ASSERT_TRUE(theirs);
  auto ours = read_urdf(text);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ(theirs->getName(), ours->name);
  EXPECT_EQ(theirs->getRoot()->name, ours->root);
  EXPECT_EQ(theirs->links_.size(), ours->links.size());
  ASSERT_EQ(theirs->joints_.size(), ours->joints.size());
  for (const UrdfJoint& j : ours->joints) {
    SCOPED_TRACE(j.name);
    const urdf::JointConstSharedPtr t = theirs->getJoint(j.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type, their_type(j.type));
    EXPECT_EQ(t->parent_link_name, j.parent);
    EXPECT_EQ(t->child_link_name, j.child);
    const urdf::Pose& o = t->parent_to_joint_origin_transform;
    EXPECT_EQ(Vec3(o.position.x, o.position.y, o.position.z), j.origin_xyz);
    double r = 0, p = 0, y = 0;
    o.rotation.getRPY(r, p, y);
    const Mat3 want = rpy_to_matrix(j.origin_rpy);
    EXPECT_TRUE(rpy_to_matrix({r, p, y}).isApprox(want, 1e-12));
    if (j.type != UrdfJoint::Type::Fixed) {
      EXPECT_EQ(Vec3(t->axis.x, t->axis.y, t->axis.z), j.axis);
      ASSERT_TRUE(t->limits);
      ASSERT_TRUE(j.limit.has_value());
      EXPECT_EQ(t->limits->lower, j.limit->lower);
      EXPECT_EQ(t->limits->upper, j.limit->upper);
      EXPECT_EQ(t->limits->effort, j.limit->effort);
      EXPECT_EQ(t->limits->velocity, j.limit->velocity);
      EXPECT_EQ(j.limit->upper, 3.1415926536);
    }
  }
}

TEST(Urdfdom, ReadsBuiltDescriptionsAlike) {
  expect_same(std::string(base_urdf()));
  std::mt19937 rng(41);
  for (int trial = 0; trial < 3; ++trial) {
    auto built = build_urdf(base_urdf(), test::random_model(rng));
    ASSERT_TRUE(built.has_value());
    expect_same(*built);
    expect_same(*reroot_to_wrist_base(*built));
  }
  auto skeleton = build_urdf(base_urdf(), *parse_skeleton_json(builtin_skeleton(false)));
  expect_same(*skeleton);
}

}  // namespace
}  // namespace zarn::gauge
