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

// Maps by enumerator so that the comparison does not rely on both enums using the same numeric
// values.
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

// Expects text that the strict reader accepts and whose non-fixed joints all carry a limit. A
// failed ASSERT returns from this helper only, so the calling test goes on with its next
// description.
void expect_same(const std::string& text) {
  const urdf::ModelInterfaceSharedPtr theirs = urdf::parseURDF(text);
  ASSERT_TRUE(theirs);
  auto ours = read_urdf(text);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ(theirs->getName(), ours->name);
  EXPECT_EQ(theirs->getRoot()->name, ours->root);
  EXPECT_EQ(theirs->links_.size(), ours->links.size());
  // Equal counts plus a lookup of each of our joints by name prove the two sets equal, because the
  // strict reader has already refused repeated names.
  ASSERT_EQ(theirs->joints_.size(), ours->joints.size());
  for (const UrdfJoint& j : ours->joints) {
    SCOPED_TRACE(j.name);
    const urdf::JointConstSharedPtr t = theirs->getJoint(j.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type, their_type(j.type));
    EXPECT_EQ(t->parent_link_name, j.parent);
    EXPECT_EQ(t->child_link_name, j.child);
    const urdf::Pose& o = t->parent_to_joint_origin_transform;
    // Positions are compared exactly, as both readers convert the same decimal text without
    // further arithmetic.
    EXPECT_EQ(Vec3(o.position.x, o.position.y, o.position.z), j.origin_xyz);
    double r = 0, p = 0, y = 0;
    o.rotation.getRPY(r, p, y);
    const Mat3 want = rpy_to_matrix(j.origin_rpy);
    // The other reader stores rotation as a quaternion, and different angle triples can describe
    // one rotation, so matrices are compared, with a small tolerance for rounding.
    EXPECT_TRUE(rpy_to_matrix({r, p, y}).isApprox(want, 1e-12));
    if (j.type != UrdfJoint::Type::Fixed) {
      EXPECT_EQ(Vec3(t->axis.x, t->axis.y, t->axis.z), j.axis);
      ASSERT_TRUE(t->limits);
      ASSERT_TRUE(j.limit.has_value());
      EXPECT_EQ(t->limits->lower, j.limit->lower);
      EXPECT_EQ(t->limits->upper, j.limit->upper);
      EXPECT_EQ(t->limits->effort, j.limit->effort);
      EXPECT_EQ(t->limits->velocity, j.limit->velocity);
      // Pins the literal value too, since the comparisons above would also pass if both readers
      // agreed on a wrong limit.
      EXPECT_EQ(j.limit->upper, 3.1415926536);
    }
  }
}

TEST(Urdfdom, ReadsBuiltDescriptionsAlike) {
  expect_same(std::string(base_urdf()));
  // The fixed seed makes each run test the same three models, each as built and again after
  // rerooting.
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

// Other falls through to -1, which equals none of the library's geometry types, so an unrecognised
// shape fails the comparison.
int their_geometry(UrdfVisual::Geometry g) {
  switch (g) {
    case UrdfVisual::Geometry::Mesh: return urdf::Geometry::MESH;
    case UrdfVisual::Geometry::Box: return urdf::Geometry::BOX;
    case UrdfVisual::Geometry::Cylinder: return urdf::Geometry::CYLINDER;
    case UrdfVisual::Geometry::Sphere: return urdf::Geometry::SPHERE;
    case UrdfVisual::Geometry::Other: break;
  }
  return -1;
}

// Visuals link by link, in order, with their origins, kinds, file names and scales.
TEST(Urdfdom, ReadsVisualsAlike) {
  // The middle link has no visual, and the same mesh file appears with and without a scale, so a
  // visual given to the wrong link or a scale carried over shows up.
  const std::string text = R"(<robot name="v">
    <link name="base">
      <visual><origin xyz="0.1 -0.2 0.3" rpy="0.4 0.5 -0.6"/>
        <geometry><mesh filename="meshes/a.stl" scale="0.001 0.002 0.003"/></geometry></visual>
      <visual><geometry><box size="1 2 3"/></geometry></visual>
      <visual><origin xyz="1 0 0"/><geometry><mesh filename="package://x/b.STL"/></geometry></visual>
    </link>
    <link name="empty"/>
    <link name="tip">
      <visual><geometry><cylinder radius="0.1" length="0.2"/></geometry></visual>
      <visual><origin rpy="0 0 1.5707963"/><geometry><sphere radius="0.1"/></geometry></visual>
      <visual><geometry><mesh filename="meshes/a.stl"/></geometry></visual>
    </link>
    <joint name="j1" type="fixed"><parent link="base"/><child link="empty"/></joint>
    <joint name="j2" type="fixed"><parent link="empty"/><child link="tip"/></joint>
  </robot>)";
  const urdf::ModelInterfaceSharedPtr theirs = urdf::parseURDF(text);
  ASSERT_TRUE(theirs);
  auto ours = read_urdf(text);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  // Runs through our flat visual list across all links, so it must not restart per link; this
  // relies on visuals being stored in link order.
  std::size_t next = 0;
  for (const std::string& name : ours->links) {
    const urdf::LinkConstSharedPtr link = theirs->getLink(name);
    ASSERT_TRUE(link);
    for (const urdf::VisualSharedPtr& t : link->visual_array) {
      ASSERT_LT(next, ours->visuals.size());
      const UrdfVisual& v = ours->visuals[next++];
      // The index has already advanced, so the trace counts from one over the whole list: the
      // first visual of tip reads "tip visual 4".
      SCOPED_TRACE(name + " visual " + std::to_string(next));
      EXPECT_EQ(v.link, name);
      EXPECT_EQ(Vec3(t->origin.position.x, t->origin.position.y, t->origin.position.z), v.origin_xyz);
      double r = 0, p = 0, y = 0;
      t->origin.rotation.getRPY(r, p, y);
      EXPECT_TRUE(rpy_to_matrix({r, p, y}).isApprox(rpy_to_matrix(v.origin_rpy), 1e-12));
      EXPECT_EQ(t->geometry->type, their_geometry(v.geometry));
      if (t->geometry->type == urdf::Geometry::MESH) {
        const auto& mesh = static_cast<const urdf::Mesh&>(*t->geometry);
        EXPECT_EQ(mesh.filename, v.mesh_filename);
        // The library reports a missing scale as 1 1 1 while ours leaves it empty, so ones are
        // filled in for the comparison.
        EXPECT_EQ(Vec3(mesh.scale.x, mesh.scale.y, mesh.scale.z), v.mesh_scale.value_or(Vec3::Ones()));
      }
    }
  }
  // Catches extra visuals on our side, which the loop would never visit; here 3 + 0 + 3 gives 6.
  EXPECT_EQ(next, ours->visuals.size());
  // Index 2 is the third visual of base, a mesh without a scale; value_or above would hide a
  // stored 1 1 1.
  EXPECT_FALSE(ours->visuals[2].mesh_scale.has_value());
}

}  // namespace
}  // namespace zarn::gauge
