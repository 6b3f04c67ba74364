// The EMF reach planes from hand URDFs: the structural faults in their check order, the sample grid, the tilt,
// and the planes themselves held against gauge's forward kinematics of the same chains.
#include "devices/zarn_glove/handlers/emf_post_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "glove/gauge_hand.hpp"
#include "glove/urdf_edit.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace zarn::sdk::glove {
namespace emf_post_process_test {  // its own names in the unity unit it shares
namespace {

using Eigen::Vector3f;

// Radians in one degree: multiply by it to pass an angle in, divide by it to read one back in
// degrees.
constexpr float kFloatDeg = std::numbers::pi_v<float> / 180;

using test::edit_joint;

// Each case edits the text of the right built-in hand and expects the build to fail with one exact
// message, so rewording an error in the builder fails here too.
TEST(EmfReachPlanes, StructuralAndNumericFaultsAreNamed) {
  const std::string right(builtin_hand_urdf(true));
  // Giving the index metacarpal the transmitter's own rotation lines the finger's axes up with the
  // transmitter's, so an offset along y stays along y.
  const std::string tx_rpy = test::joint_attribute(right, "emf_tx_base_fixed", R"re(rpy="([^"]*)")re");
  // Read from the URDF because the expected error quotes this link name.
  const std::string pip_parent = test::joint_child(right, "index_finger_mcp_abd");
  // The index coil straight along the transmitter's y axis from its base.
  std::string above = edit_joint(right, "index_finger_metacarpal_fixed", R"(rpy="[^"]*")", "rpy=\"" + tx_rpy + "\"");
  for (std::string_view j : {"index_finger_mcp_flex", "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip",
                             "index_finger_tip_fixed"}) {
    // Zero offsets and rotations put all these joints at one point with the same axes, so at zero
    // angles only the coil's own offset separates it from the finger base.
    above = edit_joint(above, j, R"(<origin [^>]*>)", R"(<origin xyz="0 0 0" rpy="0 0 0" />)");
  }
  // An offset of (0, 0.05, 0) leaves (0, 0) once y is dropped, so there is no direction in the XZ
  // plane to normalise.
  above = edit_joint(above, "index_rx_coil_fixed", R"(<origin [^>]*>)", R"(<origin xyz="0 0.05 0" rpy="0 0 0" />)");

  struct Case {
    std::string name, urdf, error;
  };
  const Case cases[] = {
      {"not XML", "<robot", "failed to parse hand URDF: "},
      {"revolute transmitter", edit_joint(right, "emf_tx_base_fixed", R"(type="fixed")", R"(type="revolute")"),
       "required fixed joint 'emf_tx_base_fixed' must be fixed, got revolute"},
      {"pip under the wrong link", edit_joint(right, "index_finger_pip", R"(<parent link="[^"]*")", R"(<parent link="wrist")"),
       "required joint 'index_finger_pip' is not connected to preceding child '" + pip_parent + "': got parent 'wrist'"},
      {"missing joint", edit_joint(right, "thumb_ip", R"(name="thumb_ip")", R"(name="thumb_ip_renamed")"),
       "URDF is missing required joint 'thumb_ip'"},
      {"duplicate joint", edit_joint(right, "pinky_dip", R"(name="pinky_dip")", R"(name="pinky_pip")"),
       "URDF contains duplicate joint name 'pinky_pip'"},
      {"empty child", edit_joint(right, "index_finger_metacarpal_fixed", R"(<child link="[^"]*")", R"(<child link="")"),
       "required joint 'index_finger_metacarpal_fixed' has an empty child link"},
      {"base off the wrist", edit_joint(right, "ring_finger_metacarpal_fixed", R"(<parent link="[^"]*")", R"(<parent link="palm")"),
       "required joint 'ring_finger_metacarpal_fixed' is not connected to expected parent 'wrist': got 'palm'"},
      {"prismatic movable", edit_joint(right, "middle_finger_pip", R"(type="revolute")", R"(type="prismatic")"),
       "required movable joint 'middle_finger_pip' must be revolute or continuous, got prismatic"},
      {"zero axis", edit_joint(right, "ring_finger_dip", R"(<axis xyz="[^"]*")", R"(<axis xyz="0 0 0")"),
       "joint 'ring_finger_dip' has a zero-length rotation axis"},
      {"NaN xyz", edit_joint(right, "thumb_mcp", R"(xyz="[^"]*")", R"(xyz="nan 0 0")"),
       "joint 'thumb_mcp' has non-finite origin xyz"},
      {"infinite rpy", edit_joint(right, "pinky_mcp_flex", R"(rpy="[^"]*")", R"(rpy="0 inf 0")"),
       "joint 'pinky_mcp_flex' has non-finite origin rpy"},
      {"NaN transmitter rpy", edit_joint(right, "emf_tx_base_fixed", R"(rpy="[^"]*")", R"(rpy="nan 0 0")"),
       "joint 'emf_tx_base_fixed' has non-finite origin rpy"},
      {"receiver above its base", above, "finger chain 'index_finger_metacarpal_fixed' has no TX XZ reach direction"},
      // Structure is checked for every chain before any number: the pinky's missing joint wins over the thumb's NaN.
      {"structure first", edit_joint(edit_joint(right, "thumb_mcp", R"(xyz="[^"]*")", R"(xyz="nan 0 0")"), "pinky_tip_fixed",
                                     R"(name="pinky_tip_fixed")", R"(name="pinky_tip")"),
       "URDF is missing required joint 'pinky_tip_fixed'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto planes = build_emf_reach_planes(c.urdf, true);
    // A build that succeeds has no error to read, so the test must stop here instead of going on
    // to error().
    ASSERT_FALSE(planes);
    if (c.name == "not XML") {
      // Only the prefix is fixed; the text after it describes the parse failure and is not pinned.
      EXPECT_TRUE(planes.error().starts_with(c.error)) << planes.error();
    } else {
      EXPECT_EQ(planes.error(), c.error);
    }
  }
}

TEST(EmfReachPlanes, SampleGrids) {
  // Rounding to a thousandth of a degree removes the float error of the trip through radians, so
  // the lists can be compared exactly.
  const auto degrees = [](const std::vector<float>& v) {
    std::vector<float> out;
    for (float x : v) out.push_back(std::round(x / kFloatDeg * 1000) / 1000);
    return out;
  };
  // Five even steps of 99.5 / 4 = 24.875 degrees, both ends included. The range spans 0 but no
  // step lands on it, so 0 is appended last and the list is not sorted.
  EXPECT_EQ(degrees(reach_samples(-10 * kFloatDeg, 89.5f * kFloatDeg)),
            (std::vector<float>{-10, 14.875f, 39.75f, 64.625f, 89.5f, 0}));
  // The step is 89 / 4 = 22.25 degrees. Zero lies outside the range, so it is not added and five
  // samples remain.
  EXPECT_EQ(degrees(reach_samples(0.5f * kFloatDeg, 89.5f * kFloatDeg)),
            (std::vector<float>{0.5f, 22.75f, 45, 67.25f, 89.5f}));
  const auto left_index = reach_sample_grid(1, false);
  // The left hand's flexion is the right's range negated with its ends swapped: -10 to 89.5
  // becomes -89.5 to 10.
  EXPECT_EQ(degrees(left_index[0]).front(), -89.5f);
  // Index 4 is the upper end of the range; back() could be the appended 0.
  EXPECT_EQ(degrees(left_index[0])[4], 10.0f);
  EXPECT_EQ(degrees(left_index[1]).front(), -30.0f) << "abduction is not mirrored";
  EXPECT_EQ(degrees(left_index[1])[4], 45.0f);
  EXPECT_EQ(degrees(reach_sample_grid(1, true)[0]).front(), -10.0f);
  for (bool right : {true, false}) {
    for (std::size_t k = 0; k < 5; ++k) {
      // The product is the number of poses the full grid visits. With five or six samples a joint,
      // 6480 is 6*6*6*6*5 for the thumb and 900 is 6*6*5*5 for each other finger.
      std::size_t combinations = 1;
      for (const auto& s : reach_sample_grid(k, right)) combinations *= s.size();
      EXPECT_EQ(combinations, k == 0 ? 6480u : 900u) << k << (right ? " right" : " left");
    }
  }
}

TEST(EmfReachPlanes, TheTiltStopsAtTwelveDegrees) {
  // The two axes are 90 degrees apart, well past the limit, so the result must stop at 12.
  const Vector3f n = tilt_towards(Vector3f::UnitX(), Vector3f::UnitZ());
  EXPECT_NEAR(std::acos(n.dot(Vector3f::UnitX())) / kFloatDeg, 12.0f, 1e-4f);
  // The turn stays in the plane of the two vectors, here XZ.
  EXPECT_NEAR(n.y(), 0.0f, 1e-7f);
  EXPECT_GT(n.z(), 0.0f) << "towards the target";
  const Vector3f near(std::cos(5 * kFloatDeg), 0, std::sin(5 * kFloatDeg));
  EXPECT_LT((tilt_towards(Vector3f::UnitX(), near) - near).norm(), 1e-6f) << "a smaller angle is taken whole";
  // Equal vectors span no plane to turn in; the input must come back exactly, with no NaN from a
  // zero-length axis.
  EXPECT_EQ(tilt_towards(Vector3f::UnitX(), Vector3f::UnitX()), Vector3f::UnitX());
}

TEST(EmfReachPlanes, SideOfAPosition) {
  EmfReachPlanes planes;
  planes.enabled = true;
  // The plane x = 0 with its normal along +x, so a position's signed distance is simply its x.
  planes.planes[1] = {Vector3f::UnitX(), 0.0f};
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Vector3f p;
    int side;
  };
  // 0 is the kept side, 1 the far side and 2 undecided. A point 5 mm from the plane is too close
  // to call, and a non-finite coordinate is undecided even in y, where the normal is zero.
  const Case cases[] = {{{0.05f, 0, 0}, 0}, {{-0.05f, 0, 0}, 1}, {{0.005f, 0, 0}, 2}, {{nan, 0, 0}, 2}, {{0.05f, inf, 0}, 2}};
  for (const auto& c : cases) EXPECT_EQ(reach_plane_side(planes, 1, c.p), c.side) << c.p.transpose();
  // Fingers run from 0 to 4, so index 5 has no plane and must answer undecided.
  EXPECT_EQ(reach_plane_side(planes, 5, {0.05f, 0, 0}), 2);
}

// On both built-ins and on the simulator's wearer hands: the planes hold every sampled coil position with the
// margin (the thumb with none) and every coil at rest classifies as "keep", by gauge's own kinematics.
TEST(EmfReachPlanes, PlanesHoldTheSampledReach) {
  for (bool right : {true, false}) {
    for (bool wearer : {false, true}) {
      SCOPED_TRACE(std::string(right ? "right" : "left") + (wearer ? " wearer" : " built-in"));
      const std::string urdf = wearer ? sim::wearer_hand_urdf(right) : std::string(builtin_hand_urdf(right));
      auto planes = build_emf_reach_planes(urdf, right);
      ASSERT_TRUE(planes) << planes.error();
      EXPECT_TRUE(planes->enabled);
      auto chains = test::gauge_chains(urdf);
      ASSERT_TRUE(chains);
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& plane = planes->planes[k];
        // Only with a unit normal is the dot product plus offset a distance, which the margin
        // check below relies on.
        EXPECT_NEAR(plane.normal.norm(), 1.0f, 1e-5f);
        // A mutable reference, because chain_fk leaves its result in the chain's end_pose.
        auto& chain = chains->fingers[k];
        const std::vector<double> rest(chain.dof, 0.0);
        gauge::chain_fk(chain, rest);
        const Vector3f r0 = chain.end_pose.translation.cast<float>();
        EXPECT_EQ(reach_plane_side(*planes, k, r0), 0) << "finger " << k;
        // The lowest sampled position sits on the plane, less the margin.
        const auto grid = reach_sample_grid(k, right);
        // One index per joint, advanced like an odometer so that every combination of samples is
        // visited once.
        std::vector<std::size_t> idx(grid.size(), 0);
        std::vector<double> q(grid.size());
        float lowest = std::numeric_limits<float>::infinity();
        for (bool more = true; more;) {
          for (std::size_t j = 0; j < q.size(); ++j) q[j] = grid[j][idx[j]];
          gauge::chain_fk(chain, q);
          // Signed distance of this pose's coil from the plane; the minimum over the grid is the
          // tightest pose.
          lowest = std::min(lowest, plane.normal.dot(chain.end_pose.translation.cast<float>()) + plane.offset);
          std::size_t j = 0;
          while (j < idx.size() && ++idx[j] == grid[j].size()) idx[j++] = 0;
          // A joint that wraps to 0 carries into the next one: with sizes 6 and 5, {5, 0} becomes
          // {0, 1}. When the last joint wraps too, j reaches the size and the walk ends.
          more = j < idx.size();
        }
        // Checked from both sides: a smaller value means the plane cuts into the sampled reach, a
        // larger one that it sits further off than the 2 cm margin.
        EXPECT_NEAR(lowest, k == 0 ? 0.0f : 0.02f, 2e-5f) << "finger " << k;
      }
    }
  }
}

}  // namespace
}  // namespace emf_post_process_test
}  // namespace zarn::sdk::glove
