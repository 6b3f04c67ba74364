// The EMF/IMU fusion live, from simulated left and right gloves through the SDK manager with the wearer's hand as
// the user's model and the gloves' true IMU mountings as their parameters: the three synthesized streams against
// the plain hand_joint_angles and the simulated hand, through an EMF dropout of the index finger.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>
#include <vector>

#include "devices/zarn_glove/handlers/joint_angle_post_filter.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::test {
namespace live_fusion_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::FingertipPoses;
using core::schemas::FusedHandJointAngles;
using core::schemas::HandJointAngles;
using core::schemas::HandSkeleton;
using namespace std::chrono_literals;

constexpr std::size_t kIndex = 1;

ParamValue matrix_param(const std::array<double, 9>& m) {
  ParamArray out;
  for (double v : m) out.emplace_back(v);
  return ParamValue(std::move(out));
}

struct FusionStreams {
  std::optional<Subscription<HandJointAngles>> plain;
  std::optional<Subscription<FusedHandJointAngles>> fused;
  std::optional<Subscription<HandSkeleton>> skeleton;
  std::optional<Subscription<FingertipPoses>> tips;
  std::vector<HandJointAngles> plain_data;
  std::vector<FusedHandJointAngles> fused_data;
  std::vector<HandSkeleton> skeleton_data;
  std::vector<FingertipPoses> tip_data;
};

double seconds(std::uint64_t us) { return static_cast<double>(us) * 1e-6; }

// Whether the device's fusion stops (within a deadline generous for a loaded machine): no synthesized consumer
// counted, no record stored.
bool wait_for_gone(const std::string& serial) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (!glove::synthesized_consumers_active(serial) && !glove::synthesized_fused_angles_store().get(serial) &&
        !glove::synthesized_skeleton_store().get(serial) && !glove::synthesized_tip_poses_store().get(serial)) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class GloveFusionLive : public GloveLive {
 protected:
  // The gloves' own mountings, as a calibration would have stored them.
  void install_true_mountings() {
    static constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring", "pinky"};
    for (const auto& g : gloves_) {
      const auto m = g.sim->imu_mount_truth();
      ASSERT_TRUE(m);
      auto& store = *g.device->param_store();
      for (std::size_t f = 0; f < 5; ++f) {
        ASSERT_TRUE(store.set("imu_mount." + std::string(kFingers[f]) + ".r_dh_imu", matrix_param(m->r_dh_imu[f])));
        ASSERT_TRUE(store.set("imu_mount." + std::string(kFingers[f]) + ".r_rx_imu", matrix_param(m->r_rx_imu[f])));
      }
      ASSERT_TRUE(store.set("imu_mount.palm.b_palm_emf", matrix_param(m->b_palm_emf)));
      ASSERT_TRUE(store.set("imu_mount.palm.b_palm_planted", matrix_param(m->b_palm_planted)));
    }
  }
};

TEST_F(GloveFusionLive, FusedStreamsHoldTheIndexOnItsImuThroughAnEmfDropout) {
  install_wearer_models();
  install_true_mountings();
  std::vector<FusionStreams> streams(gloves_.size());
  std::vector<std::thread> threads;
  // Ten seconds of device time in each stream, with the dropout at least five seconds into the plain one.
  constexpr auto kSpan = 10s;
  std::vector<std::atomic<std::uint64_t>> plain_covered(gloves_.size()), fused_covered(gloves_.size());
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    auto& s = streams[i];
    Device& d = *gloves_[i].device;
    auto p = device_subscribe_typed<HandJointAngles>(d, "hand_joint_angles");
    auto f = device_subscribe_typed<FusedHandJointAngles>(d, "synthesized/hand_joint_angles");
    auto k = device_subscribe_typed<HandSkeleton>(d, "synthesized/hand_skeleton");
    auto t = device_subscribe_typed<FingertipPoses>(d, "synthesized/tip_poses");
    ASSERT_TRUE(p && f && k && t) << (f ? (k ? (t ? "" : t.error().to_string()) : k.error().to_string())
                                        : f.error().to_string());
    s.plain.emplace(std::move(*p));
    s.fused.emplace(std::move(*f));
    s.skeleton.emplace(std::move(*k));
    s.tips.emplace(std::move(*t));
    threads.push_back(collect(*s.plain, s.plain_data, kSpan, &plain_covered[i]));
    threads.push_back(collect(*s.fused, s.fused_data, kSpan, &fused_covered[i]));
    threads.push_back(collect(*s.skeleton, s.skeleton_data, kSpan));
    threads.push_back(collect(*s.tips, s.tip_data, kSpan));
  }
  // The fusion's start-up (its models, its filters' first steps) may take seconds of a loaded host: the dropout waits
  // for the fused streams to have run two seconds as well.
  for (const auto& covered : plain_covered) wait_covered(covered, 5s);
  for (const auto& covered : fused_covered) wait_covered(covered, 2s);
  // The plain frames had covered this much when the dropout began: it reaches none before.
  std::vector<std::uint64_t> dropout_after;
  for (const auto& covered : plain_covered) dropout_after.push_back(covered.load());
  for (auto& g : gloves_) g.sim->emf_dropout(kIndex, 1.0);
  // The index filters' steps during the dropout's second: 500 when every IMU sample came, fewer when the loaded
  // machine lost some or stalled the simulator past its catch-up bound, each missing step motion the hold cannot
  // follow.
  const auto steps_now = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& g : gloves_) {
      const auto filter = glove::kf_state_for(*g.device->param_store(), g.right, "index");
      std::lock_guard lock(filter->mu);
      out.push_back(filter->kf.update_count);
    }
    return out;
  };
  const auto steps_from = steps_now();
  const auto steps_started = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(steps_started + 1s);
  const auto steps_to = steps_now();
  const double steps_due = 500 * std::chrono::duration<double>(std::chrono::steady_clock::now() - steps_started).count();
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const auto& g = gloves_[i];
    const auto& s = streams[i];
    SCOPED_TRACE(g.name);
    // Each stream ran through its span of device time (a stream that stopped ends at the deadline, short of it).
    const double span_s = std::chrono::duration<double>(kSpan).count();
    ASSERT_GE(covered_s(s.plain_data), span_s) << s.plain_data.size() << " frames";
    ASSERT_GE(covered_s(s.fused_data), span_s) << s.fused_data.size() << " frames";
    std::map<std::uint32_t, const HandJointAngles*> plain;
    for (const auto& a : s.plain_data) plain[a.header.seq] = &a;

    // The index's EMF frames during the dropout: their confidence is below 0.85. (A starved host's start-up gives
    // frames of low confidence too.)
    std::optional<std::uint64_t> lost_from, lost_to;
    const std::uint64_t dropout_from = s.plain_data.front().header.timestamp_us + dropout_after[i];
    for (const auto& a : s.plain_data) {
      if (a.header.timestamp_us < dropout_from || a.fingers[kIndex].confidence >= 0.85) continue;
      if (!lost_from) lost_from = a.header.timestamp_us;
      lost_to = a.header.timestamp_us;
    }
    ASSERT_TRUE(lost_from && lost_to) << "the dropout reached the host";
    // Within a few frames either side: loaded runs have measured up to 1.06 s.
    EXPECT_NEAR(seconds(*lost_to - *lost_from), 1.0, 0.15);
    const std::uint64_t t0 = s.fused_data.front().header.timestamp_us;

    // MCP flexion, abduction, PIP, DIP: the joint angles 5 to 8 of the hand; and the finger's whole flexion.
    const auto truth_of = [&](std::uint64_t t) {
      const auto truth = g.sim->glove_truth(t);
      EXPECT_TRUE(truth);
      return std::array<double, 4>{truth->joint_angles[5], truth->joint_angles[6], truth->joint_angles[7],
                                   truth->joint_angles[8]};
    };
    const auto flexion = [](const auto& a) { return a[0] + a[2] + a[3]; };

    double worst_hold_deg = 0, worst_tip_mm = 0, swept_deg = 0;
    std::vector<double> hold_deg;  // the whole flexion's error in each held frame
    std::array<double, 4> worst_joint{};
    double worst_plain_deg = 0;         // the plain IK of the lost index, for comparison
    std::optional<std::uint64_t> back;  // the first state 0 of the index after the dropout
    std::optional<std::array<double, 4>> blend_left;  // how far the blend back still is from the IK, per joint
    Covered checked_equal, held;
    std::size_t blending = 0, growing = 0;
    for (const auto& f : s.fused_data) {
      ASSERT_EQ(f.fingers.size(), 5u);
      const std::uint64_t t = f.header.timestamp_us;
      auto it = plain.find(f.header.seq);
      const bool before = t < *lost_from, during = t >= *lost_from && t <= *lost_to;
      const auto& o = f.fingers[kIndex].angles;
      if (before && t > t0 + 1'000'000 && it != plain.end()) {
        // Good EMF once the start-up is over: the fused angles are the plain ones.
        for (std::size_t k = 0; k < 5; ++k) {
          EXPECT_EQ(f.fingers[k].state, 0) << "seq " << f.header.seq << " finger " << k;
          EXPECT_EQ(f.fingers[k].angles, it->second->fingers[k].angles) << "seq " << f.header.seq;
        }
        checked_equal.add(t);
      }
      if (during) {
        // In the very frame the confidence falls the index is held; the other fingers stay on the EMF.
        EXPECT_EQ(f.fingers[kIndex].state, 1) << "seq " << f.header.seq;
        for (std::size_t k : {0u, 2u, 3u, 4u}) EXPECT_EQ(f.fingers[k].state, 0);
        const auto q = truth_of(t);
        for (std::size_t j = 0; j < 4; ++j) worst_joint[j] = std::max(worst_joint[j], std::abs(o[j] - q[j]) / kDeg);
        hold_deg.push_back(std::abs(flexion(o) - flexion(q)) / kDeg);
        worst_hold_deg = std::max(worst_hold_deg, hold_deg.back());
        swept_deg = std::max(swept_deg, std::abs(flexion(q) - flexion(truth_of(*lost_from))) / kDeg);
        if (it != plain.end()) {
          worst_plain_deg = std::max(worst_plain_deg, std::abs(flexion(it->second->fingers[kIndex].angles) - flexion(q)) / kDeg);
        }
        held.add(t);
      }
      if (t > *lost_to && f.fingers[kIndex].state == 0 && it != plain.end()) {
        // The blend back: the output lies between the IK and the IK plus the hold's offset, and only ever moves
        // toward the IK (whatever frames the loaded machine skipped), ending on it.
        if (!back) back = t;
        const auto& e = it->second->fingers[kIndex].angles;
        std::array<double, 4> left{};
        for (std::size_t j = 0; j < 4; ++j) left[j] = std::abs(o[j] - e[j]);
        if (blend_left) {
          for (std::size_t j = 0; j < 4; ++j) growing += left[j] > (*blend_left)[j] + 1e-9;
        }
        if (left != std::array<double, 4>{}) ++blending;
        blend_left = left;
      }
    }
    // The good EMF's frames were compared over most of their time, the held ones over most of the dropout.
    const double good_s = seconds(*lost_from - t0) - 1.0;
    EXPECT_GT(good_s, 1.0) << "the fused stream ran well before the dropout";
    EXPECT_GE(checked_equal.span_s(), 0.5 * good_s) << checked_equal.frames << " frames";
    const double lost_s = seconds(*lost_to - *lost_from);
    EXPECT_GE(held.span_s(), 0.5 * lost_s) << held.frames << " frames";
    ASSERT_GT(held.frames, 0u);
    const double missing = 1.0 - std::min(1.0, static_cast<double>(steps_to[i] - steps_from[i]) / steps_due);
    std::ranges::sort(hold_deg);
    const double hold_p90_deg = hold_deg[hold_deg.size() * 9 / 10];
    std::cout << g.name << " index held: whole flexion " << hold_p90_deg << "° in nine of ten frames, " << worst_hold_deg
              << "° at worst (plain IK " << worst_plain_deg
              << "°; the hand swept " << swept_deg << "°, " << 100 * missing << "% of the filter's steps missing), mcp "
              << worst_joint[0] << "°, abduction " << worst_joint[1] << "°, pip " << worst_joint[2] << "°, dip "
              << worst_joint[3] << "°; blend back over " << blending << " frames\n";
    // The index on its IMU alone: its whole flexion within 8° of the hand's, beyond the share of the hand's sweep
    // that the filter had no steps for, in nine of ten held frames (a stalled host leaves the filter behind the
    // frames for a moment, and it catches up), and at worst far closer than what the EMF of the lost receiver
    // gives; its abduction within 8° as well. (The filter splits the flexion among the joints by its own
    // coupling, with the DIP at half the PIP, so each flexion joint alone is off by more.)
    EXPECT_LT(hold_p90_deg, 8.0 + missing * swept_deg);
    EXPECT_LT(worst_hold_deg, 0.5 * worst_plain_deg);
    EXPECT_LT(worst_joint[1], 8.0);
    ASSERT_TRUE(back) << "the EMF is used again";
    EXPECT_GE(seconds(*back - *lost_to), 0.4);
    EXPECT_EQ(growing, 0u) << "the blend back never moves away from the IK";
    ASSERT_TRUE(blend_left);
    EXPECT_EQ(*blend_left, (std::array<double, 4>{})) << "the blend back ends on the IK";

    // The synthesized skeleton and tips carry the fused fingers' tips.
    std::map<std::uint32_t, const FusedHandJointAngles*> fused;
    for (const auto& f : s.fused_data) fused[f.header.seq] = &f;
    ASSERT_GE(covered_s(s.tip_data), span_s) << s.tip_data.size() << " frames";
    ASSERT_GE(covered_s(s.skeleton_data), span_s) << s.skeleton_data.size() << " frames";
    std::map<std::uint32_t, const HandSkeleton*> skeletons;
    for (const auto& k : s.skeleton_data) {
      ASSERT_EQ(k.joints.size(), 21u);
      EXPECT_EQ(k.header.frame_id, g.right ? "r_wrist" : "l_wrist");
      skeletons[k.header.seq] = &k;
    }
    // The index's chain in the skeleton is the fused angles' forward kinematics from its base, with the segment
    // lengths the chain shows: during the dropout those angles are far from the IK's, so the IK's tip would not fit.
    const auto fused_chain_tip_mm = [&](const HandSkeleton& k, const FusedHandJointAngles& a) {
      const auto at = [&](std::size_t n) {
        const auto& p = k.joints[n].pose.position;
        return glove::Vec3d(p[0], p[1], p[2]);
      };
      glove::PostFilterState chain = glove::post_filter_new(false, g.right);
      glove::update_finger_geometry(chain, at(5), at(6), at(7), at(8));
      return 1000.0 * (glove::finger_fk(chain, a.fingers[kIndex].angles).positions[3] - at(8)).norm();
    };
    Covered matched, matched_held;
    double worst_chain_mm = 0;
    for (const auto& tp : s.tip_data) {
      ASSERT_EQ(tp.poses.size(), 5u);
      auto k = skeletons.find(tp.header.seq);
      if (k == skeletons.end()) continue;
      for (std::size_t f = 0; f < 5; ++f) {
        const auto& a = tp.poses[f].pose.position;
        const auto& b = k->second->joints[4 + 4 * f].pose.position;
        worst_tip_mm = std::max(worst_tip_mm, 1000.0 * std::hypot(double(a[0] - b[0]), double(a[1] - b[1]), double(a[2] - b[2])));
      }
      matched.add(tp.header.timestamp_us);
      auto a = fused.find(tp.header.seq);
      if (a == fused.end() || a->second->fingers[kIndex].state != 1) continue;
      worst_chain_mm = std::max(worst_chain_mm, fused_chain_tip_mm(*k->second, *a->second));
      matched_held.add(tp.header.timestamp_us);
    }
    // Tips and skeletons of the same frame (each handler sends the newest record when it runs) over most of the
    // span and of the dropout.
    EXPECT_GE(matched.span_s(), 0.5 * span_s) << matched.frames << " frames";
    EXPECT_LT(worst_tip_mm, 1e-3) << "the same fused tips in both records";
    EXPECT_GE(matched_held.span_s(), 0.25 * lost_s) << matched_held.frames << " frames";
    EXPECT_LT(worst_chain_mm, 0.05) << "the held index's tip is its fused angles' tip";
  }

  // Unsubscribing the synthesized streams ends the fusion; the plain stream goes on.
  for (auto& s : streams) {
    s.fused.reset();
    s.skeleton.reset();
    s.tips.reset();
  }
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const std::string serial = gloves_[i].device->param_store()->serial();
    EXPECT_TRUE(wait_for_gone(serial)) << gloves_[i].name;
    // The frame that removed the records reset the bound filters first: the index no longer holds an EMF anchor.
    const auto index = glove::kf_state_for(*gloves_[i].device->param_store(), gloves_[i].right, "index");
    {
      std::lock_guard lock(index->mu);
      EXPECT_FALSE(index->kf.emf_used) << gloves_[i].name;
      EXPECT_TRUE(index->kf.c_anchor.isIdentity()) << gloves_[i].name;
    }
    // Ten frames of the plain stream from after the fusion ended (a stopped stream would give none; the deadline
    // only ends the wait for one).
    const std::uint64_t fusion_ended = streams[i].fused_data.back().header.timestamp_us + 100'000;
    std::size_t more = 0;
    const auto end = std::chrono::steady_clock::now() + kStreamDeadline;
    while (more < 10 && std::chrono::steady_clock::now() < end) {
      if (auto a = streams[i].plain->try_recv()) {
        more += a->header.timestamp_us > fusion_ended;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(more, 10u) << gloves_[i].name;
  }
}

}  // namespace
}  // namespace live_fusion_test
}  // namespace zarn::sdk::test
