// The built-in hand mesh, its skinning to a hand skeleton, and the glove's taxel table on it.
#include "algorithms/mesh_skinning/skinner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "algorithms/mesh_skinning/math_utils.hpp"
#include "algorithms/tactile_point_cloud.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {
namespace mesh_skinning_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using Joints = std::array<Vec3f, kSkeletonJoints>;

int bone(const HandMesh& m, std::string_view name) {
  auto it = std::ranges::find(m.bone_names, name);
  return it == m.bone_names.end() ? -1 : static_cast<int>(it - m.bone_names.begin());
}

// The skeleton whose joints sit where the mesh's bones rest (the thumb's CMC, which places no bone, at the wrist).
Joints rest_joints(Handedness side) {
  const HandMesh& m = hand_mesh(side);
  Joints j{};
  for (std::size_t k = 0; k < kSkeletonJoints; ++k) {
    if (kJointBones[k].empty()) continue;
    j[k] = mesh_to_skeleton(side, m.bind_translations[bone(m, kJointBones[k])]);
  }
  return j;
}

float distance(const Vec3f& a, const Vec3f& b) { return length(sub(a, b)); }

bool same_rotation(const Quatf& a, const Quatf& b, float tol = 1e-5f) {
  const float d = std::abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]);
  return d > 1 - tol;
}

Vec3f rotate(const Quatf& q, const Vec3f& v) {
  const auto r = quat_to_matrix3(q);
  return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
          r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

TEST(HandMesh, HasTheFixedCountsAndBonesWithoutParents) {
  for (auto side : {Handedness::Left, Handedness::Right}) {
    const HandMesh& m = hand_mesh(side);
    EXPECT_EQ(m.positions.size(), 2187u);
    EXPECT_EQ(m.indices.size(), 12954u);
    EXPECT_EQ(m.bone_names.size(), 25u);
    EXPECT_EQ(m.bone_names.front(), "middle-finger-metacarpal");
    EXPECT_EQ(m.bone_names.back(), "wrist");
    EXPECT_TRUE(std::ranges::all_of(m.parents, [](std::int16_t p) { return p == -1; }));
    EXPECT_TRUE(std::ranges::all_of(m.indices, [](std::uint16_t i) { return i < 2187; }));
    for (std::size_t v = 0; v < m.weights.size(); ++v) {
      float sum = 0;
      for (float w : m.weights[v]) sum += w;
      ASSERT_NEAR(sum, 1.0f, 1e-5f) << "vertex " << v;
    }
  }
}

// The left mesh is built around the built-in left hand model at zero angles, in mesh coordinates: the wrist and
// metacarpals at the origin, the index finger's joints where its chain's origins add up to.
TEST(HandMesh, TheLeftBonesRestOnTheBuiltInHandModel) {
  const HandMesh& m = hand_mesh(Handedness::Left);
  const auto at = [&](std::string_view name) { return m.bind_translations[bone(m, name)]; };
  for (auto name : {"wrist", "thumb-metacarpal", "index-finger-metacarpal", "pinky-finger-metacarpal"}) {
    EXPECT_EQ(at(name), (Vec3f{0, 0, 0})) << name;
  }
  const Vec3f index_mcp{0.0306551773f, 0.00587f, -0.0854718242f};
  EXPECT_LT(distance(mesh_to_skeleton(Handedness::Left, at("index-finger-phalanx-proximal")), index_mcp), 1e-6f);
  const Vec3f index_tip{0.0306551773f, 0.00587f, -0.0854718242f - 0.0423635892f - 0.0218157757f - 0.0243329224f};
  EXPECT_LT(distance(mesh_to_skeleton(Handedness::Left, at("index-finger-tip")), index_tip), 1e-6f);
}

TEST(HandMesh, TheRightMeshIsTheLeftMirrored) {
  const HandMesh& l = hand_mesh(Handedness::Left);
  const HandMesh& r = hand_mesh(Handedness::Right);
  for (std::size_t v = 0; v < l.positions.size(); ++v) {
    ASSERT_EQ(r.positions[v], (Vec3f{-l.positions[v][0], l.positions[v][1], l.positions[v][2]})) << v;
  }
  for (std::size_t t = 0; t < l.indices.size(); t += 3) {
    ASSERT_EQ(r.indices[t], l.indices[t]);
    ASSERT_EQ(r.indices[t + 1], l.indices[t + 2]);
    ASSERT_EQ(r.indices[t + 2], l.indices[t + 1]);
  }
  EXPECT_EQ(r.joints, l.joints);
  EXPECT_EQ(r.weights, l.weights);
  for (std::size_t b = 0; b < l.bind_rotations.size(); ++b) {
    const auto& q = l.bind_rotations[b];
    EXPECT_EQ(r.bind_rotations[b], (Quatf{-q[0], q[1], q[2], -q[3]}));
    // Each side's inverse bind matrix undoes its own bind pose.
    for (const HandMesh* m : {&l, &r}) {
      const Mat4f id = mat_mul(m->inverse_bind_matrices[b], rigid_matrix(m->bind_rotations[b], m->bind_translations[b]));
      for (int i = 0; i < 16; ++i) ASSERT_NEAR(id[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f) << "bone " << b;
    }
  }
}

TEST(MeshSkinner, JointsAtTheRestPositionsReproduceTheRestMesh) {
  for (auto side : {Handedness::Left, Handedness::Right}) {
    SCOPED_TRACE(std::string(to_string(side)));
    MeshSkinner skinner(side);
    const Joints joints = rest_joints(side);
    const auto out = skinner.skin(joints);
    const HandMesh& m = hand_mesh(side);
    ASSERT_EQ(out.size(), m.positions.size());
    float worst = 0;
    for (std::size_t v = 0; v < out.size(); ++v) worst = std::max(worst, distance(out[v], mesh_to_skeleton(side, m.positions[v])));
    EXPECT_LT(worst, 1e-5f);
  }
}

// The index tip moved sideways: only the index's distal phalanx turns, to point at the new tip, and the tip bone
// takes its rotation; the tip's vertices follow.
TEST(MeshSkinner, MovingOnlyAFingertipTurnsItsDistalBone) {
  const HandMesh& m = hand_mesh(Handedness::Left);
  MeshSkinner skinner(Handedness::Left);
  Joints joints = rest_joints(Handedness::Left);
  const Vec3f dip = joints[7];
  joints[8][0] += 0.01f;
  (void)skinner.skin(joints);
  const auto rot = skinner.rotations();
  const int distal = bone(m, "index-finger-phalanx-distal"), tip = bone(m, "index-finger-tip");
  for (int b = 0; b < 25; ++b) {
    if (b == distal || b == tip) continue;
    EXPECT_TRUE(same_rotation(rot[b], m.bind_rotations[b])) << m.bone_names[b];
  }
  EXPECT_FALSE(same_rotation(rot[distal], m.bind_rotations[distal]));
  EXPECT_TRUE(same_rotation(rot[tip], rot[distal]));
  // The turned bone's rest direction now points at the moved tip (in mesh coordinates).
  const Vec3f rest_dir = sub(m.bind_translations[tip], m.bind_translations[distal]);
  const Quatf inv_rest{-m.bind_rotations[distal][0], -m.bind_rotations[distal][1], -m.bind_rotations[distal][2],
                       m.bind_rotations[distal][3]};
  const Vec3f turned = rotate(quat_mul(rot[distal], inv_rest), rest_dir);
  const Vec3f wanted = sub(skeleton_to_mesh(Handedness::Left, joints[8]), skeleton_to_mesh(Handedness::Left, dip));
  EXPECT_NEAR(dot(turned, wanted) / (length(turned) * length(wanted)), 1.0f, 1e-5f);
}

TEST(MeshSkinner, CoincidentJointsKeepTheRestRotations) {
  const HandMesh& m = hand_mesh(Handedness::Right);
  MeshSkinner skinner(Handedness::Right);
  // Every joint at the wrist, where the metacarpals rest too: every bone has zero length.
  Joints joints{};
  (void)skinner.skin(joints);
  for (int b = 0; b < 25; ++b) EXPECT_TRUE(same_rotation(skinner.rotations()[b], m.bind_rotations[b])) << m.bone_names[b];
  // Only the index finger collapsed onto its MCP: its phalanges keep their rest rotations, the others aim anew.
  joints = rest_joints(Handedness::Right);
  for (std::size_t j = 6; j <= 8; ++j) joints[j] = joints[5];
  joints[12][0] += 0.01f;
  (void)skinner.skin(joints);
  for (auto name : {"index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal"}) {
    EXPECT_TRUE(same_rotation(skinner.rotations()[bone(m, name)], m.bind_rotations[bone(m, name)])) << name;
  }
  EXPECT_FALSE(same_rotation(skinner.rotations()[bone(m, "middle-finger-phalanx-distal")],
                             m.bind_rotations[bone(m, "middle-finger-phalanx-distal")]));
}

TEST(MeshSkinner, ASingularMeshBindMatrixIsWarnedAndTakenAsTheIdentity) {
  HandMesh m = hand_mesh(Handedness::Left);
  m.mesh_bind_matrix.fill(0);
  log::Capture cap;
  MeshSkinner skinner(Handedness::Left, m);
  EXPECT_EQ(cap.count(log::Level::Warn, kSkinnerTarget, "mesh_bind_matrix is singular, using identity inverse"), 1u);
  const auto out = skinner.skin(rest_joints(Handedness::Left));
  EXPECT_LT(distance(out[100], mesh_to_skeleton(Handedness::Left, m.positions[100])), 1e-5f);
}

// Broken built-in data end the program with the text of the broken invariant.
TEST(MeshSkinnerDeathTest, BrokenMeshDataAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HandMesh dup = hand_mesh(Handedness::Left);
  dup.bone_names[9] = dup.bone_names[4];
  EXPECT_DEATH(MeshSkinner(Handedness::Left, dup), "duplicate bone name middle-finger-tip at indices 4 and 9");
  HandMesh no_wrist = hand_mesh(Handedness::Left);
  no_wrist.bone_names[24] = "palm";
  EXPECT_DEATH(MeshSkinner(Handedness::Left, no_wrist), "wrist bone not found");

  struct Case {
    void (*damage)(HandMesh&);
    const char* text;
  };
  const Case cases[] = {
      {[](HandMesh& m) { m.positions.pop_back(); }, "positions count mismatch"},
      {[](HandMesh& m) { m.indices.pop_back(); }, "indices count mismatch"},
      {[](HandMesh& m) { m.bind_rotations.pop_back(); }, "bind_rotations count mismatch"},
      {[](HandMesh& m) { m.bone_names.pop_back(); }, "bone_names count mismatch: expected 25, got 24"},
  };
  for (const auto& c : cases) {
    HandMesh m = hand_mesh(Handedness::Left);
    c.damage(m);
    EXPECT_DEATH(check_hand_mesh(m), c.text);
  }
}

TEST(TaxelTable, PlacesTheGlovesTaxelsZoneByZoneOnDistinctVertices) {
  const TaxelTable& t = taxel_table();
  ASSERT_EQ(t.vertex.size(), 526u);
  ASSERT_EQ(t.index.size(), 526u);
  ASSERT_EQ(t.zone.size(), 526u);
  const std::array<std::array<unsigned, 3>, 5> first{{{490, 0, 1}, {485, 0, 2}, {486, 0, 3}, {487, 0, 4}, {488, 0, 5}}};
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ((std::array<unsigned, 3>{t.vertex[k], t.zone[k], t.index[k]}), first[k]) << "row " << k;
  }
  std::set<std::uint16_t> vertices(t.vertex.begin(), t.vertex.end());
  EXPECT_EQ(vertices.size(), 526u) << "each vertex at most once";
  EXPECT_GE(*vertices.begin(), 1);
  EXPECT_LE(*vertices.rbegin(), 1673);
  // Zone after zone, each numbered 1..count in order.
  std::array<unsigned, 6> count{};
  for (std::size_t k = 0; k < 526; ++k) {
    ASSERT_TRUE(k == 0 || t.zone[k] >= t.zone[k - 1]);
    ASSERT_EQ(t.index[k], ++count[t.zone[k]]);
  }
  EXPECT_EQ(count, (std::array<unsigned, 6>{288, 41, 43, 58, 52, 44}));
}

// On the rest mesh each taxel lies on the front (palm side, -y in the left hand's coordinates) of its part.
TEST(TaxelTable, TaxelsFaceThePalmSide) {
  const HandMesh& m = hand_mesh(Handedness::Left);
  const TaxelTable& t = taxel_table();
  const std::array<std::string_view, 6> along{"", "thumb-phalanx-proximal", "index-finger-phalanx-proximal",
                                              "middle-finger-phalanx-proximal", "ring-finger-phalanx-proximal",
                                              "pinky-finger-phalanx-proximal"};
  for (std::size_t k = 0; k < 526; ++k) {
    const Vec3f p = m.positions[t.vertex[k]];
    const float axis_y = t.zone[k] == 0 ? 0.004f : m.bind_translations[bone(m, along[t.zone[k]])][1];
    EXPECT_LT(p[1], axis_y - 0.002f) << "taxel " << k;
  }
}

}  // namespace
}  // namespace mesh_skinning_test
}  // namespace zarn::sdk::algorithms::mesh_skinning
