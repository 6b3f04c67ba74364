// The glove's joint-angle and skeleton streams live, from simulated left and right gloves through the SDK manager,
// held against the joint angles of the simulated hand and gauge's kinematics of the wearer's hand model.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "glove/gauge_hand.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"

namespace zarn::sdk::test {
namespace live_hand_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using core::schemas::FingertipPoses;
using core::schemas::HandJointAngles;
using core::schemas::HandSkeleton;
using namespace std::chrono_literals;

struct Streams {
  std::optional<Subscription<HandJointAngles>> angles;
  std::optional<Subscription<EmfPoseArray>> poses;
  std::optional<Subscription<HandSkeleton>> skeleton;
  std::optional<Subscription<FingertipPoses>> tips;
  std::vector<HandJointAngles> angle_data;
  std::vector<EmfPoseArray> pose_data;
  std::vector<HandSkeleton> skeleton_data;
  std::vector<FingertipPoses> tip_data;
};

std::vector<Streams> collect_hand(std::vector<Glove>& gloves, std::chrono::milliseconds how_long) {
  std::vector<Streams> streams(gloves.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < gloves.size(); ++i) {
    auto& s = streams[i];
    auto a = device_subscribe_typed<HandJointAngles>(*gloves[i].device, "hand_joint_angles");
    auto p = device_subscribe_typed<EmfPoseArray>(*gloves[i].device, "emf_poses");
    auto k = device_subscribe_typed<HandSkeleton>(*gloves[i].device, "hand_skeleton");
    auto t = device_subscribe_typed<FingertipPoses>(*gloves[i].device, "tip_poses");
    EXPECT_TRUE(a && p && k && t) << (a ? "" : a.error().to_string());
    if (!(a && p && k && t)) return streams;
    s.angles.emplace(std::move(*a));
    s.poses.emplace(std::move(*p));
    s.skeleton.emplace(std::move(*k));
    s.tips.emplace(std::move(*t));
    threads.push_back(collect(*s.angles, s.angle_data, how_long));
    threads.push_back(collect(*s.poses, s.pose_data, how_long));
    threads.push_back(collect(*s.skeleton, s.skeleton_data, how_long));
    threads.push_back(collect(*s.tips, s.tip_data, how_long));
  }
  for (auto& t : threads) t.join();
  return streams;
}

// The solved angles, 21 in chain order.
std::array<double, 21> flat(const HandJointAngles& a) {
  std::array<double, 21> out{};
  std::size_t k = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t i = 0; i < (f == 0 ? 5u : 4u); ++i) out[k++] = a.fingers[f].angles[i];
  }
  return out;
}

class GloveHandLive : public GloveLive {};

TEST_F(GloveHandLive, JointAnglesAndSkeletonFollowTheWearersHand) {
  install_wearer_models();
  auto streams = collect_hand(gloves_, 5s);
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const auto& g = gloves_[i];
    const auto& s = streams[i];
    SCOPED_TRACE(g.name);
    // Each stream ran through the five seconds of device time (a stream that stopped ends short at the deadline);
    // the frames in it are fewer on a loaded host, where the solver skips to the newest frame when far behind.
    ASSERT_GE(covered_s(s.angle_data), 5.0) << s.angle_data.size() << " frames";
    auto chains = gauge_chains(*g.sim->wearer_hand_urdf());
    ASSERT_TRUE(chains);

    // Flexion joints: thumb cmc_flex, mcp, ip; each long finger's mcp_flex, pip, dip. The coils are the wearer's
    // exact model and the EMF noise is well under a millimetre; the IK smooths from frame to frame, so it trails
    // the moving hand a little, and the PIP/DIP split, which a fingertip pose fixes only weakly while the finger
    // is nearly straight, follows the noise. That leaves a mean near 0.35° and under 2° at worst: 2° and 6° hold it
    // with room for a busy machine's EMF solve.
    const std::array<std::size_t, 15> flexion{1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19, 20};
    double sum = 0, worst = 0;
    std::size_t n = 0;

    for (const auto& a : s.angle_data) {
      const auto truth = g.sim->glove_truth(a.header.timestamp_us);
      ASSERT_TRUE(truth);
      const auto q = flat(a);
      for (std::size_t j : flexion) {
        const double e = std::abs(q[j] - truth->joint_angles[j]) / kDeg;
        sum += e;
        worst = std::max(worst, e);
        ++n;
      }
    }

    EXPECT_LT(sum / static_cast<double>(n), 2.0) << "mean degrees";
    EXPECT_LT(worst, 6.0) << "worst degrees";

    // Each angles record carries the header of the emf_poses frame it was solved from.
    std::map<std::uint32_t, core::schemas::FrameHeader> pose_headers;
    for (const auto& p : s.pose_data) pose_headers[p.header.seq] = p.header;
    Covered matched;
    for (const auto& a : s.angle_data) {
      auto it = pose_headers.find(a.header.seq);
      if (it == pose_headers.end()) continue;
      EXPECT_EQ(a.header, it->second);
      matched.add(a.header.timestamp_us);
    }
    EXPECT_GE(matched.span_s(), 2.5) << matched.frames << " frames";

    // The skeleton's tips where gauge puts the fingertips for the true angles; tip_poses gives the same tips.
    ASSERT_GE(covered_s(s.skeleton_data), 5.0) << s.skeleton_data.size() << " frames";
    double worst_tip_mm = 0;
    std::map<std::uint64_t, const HandSkeleton*> by_time;
    for (const auto& sk : s.skeleton_data) {
      ASSERT_EQ(sk.joints.size(), 21u);
      EXPECT_EQ(sk.joints[0].name, "wrist");
      EXPECT_EQ(sk.joints[20].name, "pinky_tip");
      EXPECT_EQ(sk.header.frame_id, g.right ? "r_wrist" : "l_wrist");
      by_time[sk.header.timestamp_us] = &sk;
      const auto truth = g.sim->glove_truth(sk.header.timestamp_us);
      std::size_t k = 0;
      for (std::size_t f = 0; f < 5; ++f) {
        const std::size_t dof = f == 0 ? 5 : 4;
        const auto lm = gauge::landmark_poses(*chains, f, std::span<const double>(truth->joint_angles.data() + k, dof));
        k += dof;
        const auto& p = sk.joints[4 + 4 * f].pose.position;
        worst_tip_mm = std::max(worst_tip_mm, (Eigen::Vector3d(p[0], p[1], p[2]) - lm[3].translation).norm() * 1000);
      }
    }
    EXPECT_LT(worst_tip_mm, 3.0);
    Covered same;
    for (const auto& t : s.tip_data) {
      auto it = by_time.find(t.header.timestamp_us);
      if (it == by_time.end()) continue;
      same.add(t.header.timestamp_us);
      for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(t.poses[f].pose, it->second->joints[4 + 4 * f].pose);
    }
    EXPECT_GE(same.span_s(), 2.5) << same.frames << " frames";
  }
}

TEST_F(GloveHandLive, TheBuiltInModelStaysInsideTheJointLimits) {
  auto streams = collect_hand(gloves_, 2s);
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    SCOPED_TRACE(gloves_[i].name);
    const auto& s = streams[i];
    ASSERT_GE(covered_s(s.angle_data), 2.0) << s.angle_data.size() << " frames";
    EXPECT_GE(covered_s(s.skeleton_data), 2.0) << s.skeleton_data.size() << " frames";
    EXPECT_GE(covered_s(s.tip_data), 2.0) << s.tip_data.size() << " frames";
    const auto limits = gloves_[i].right ? gauge::default_joint_limits()
                                         : gauge::mirror_joint_limits(gauge::default_joint_limits());
    for (const auto& a : s.angle_data) {
      for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t j = 0; j < limits.fingers[f].size(); ++j) {
          EXPECT_GE(a.fingers[f].angles[j], limits.fingers[f][j].lower - 1e-6) << f << "/" << j;
          EXPECT_LE(a.fingers[f].angles[j], limits.fingers[f][j].upper + 1e-6) << f << "/" << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace live_hand_test
}  // namespace zarn::sdk::test
