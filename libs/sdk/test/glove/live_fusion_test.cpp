// The EMF/IMU fusion live, from simulated left and right gloves through the SDK manager with the wearer's hand as
// the user's model and the gloves' true IMU mountings as their parameters: the three synthesized streams against
// the plain hand_joint_angles and the simulated hand, through an EMF dropout of the index finger.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  // Each stream runs until the device time the test names once it has seen the dropout and the recovery after it
  // (the span only bounds a stream whose end was never named).
  constexpr auto kSpan = 120s;
  std::vector<std::atomic<std::uint64_t>> plain_covered(gloves_.size()), until(gloves_.size());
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
    threads.push_back(collect(*s.plain, s.plain_data, kSpan, &plain_covered[i], &until[i]));
    threads.push_back(collect(*s.fused, s.fused_data, kSpan, nullptr, &until[i]));
    threads.push_back(collect(*s.skeleton, s.skeleton_data, kSpan, nullptr, &until[i]));
    threads.push_back(collect(*s.tips, s.tip_data, kSpan, nullptr, &until[i]));
  }
  // Whatever ends the test, the collectors stop at the next frame.
  const auto stop_collecting = [&] {
    for (auto& u : until) {
      if (u.load() == 0) u.store(1);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  };
  struct StopCollecting {
    std::function<void()> stop;
    ~StopCollecting() { stop(); }
  } stop_guard{stop_collecting};

  // The fusion's newest record of each glove, for the waits below (the fusion writes it on each fused frame).
  const auto latest = [&](std::size_t i) {
    return glove::synthesized_fused_angles_store().get(gloves_[i].device->param_store()->serial());
  };
  // The index filters, and how far each one's IMU steps trail the fused EMF frames: the device time of the newest
  // fused frame less 2 ms per step the filter took, at each look at the records. Both pipelines in step keep it
  // constant; when the loaded hub runs the IMU steps late or in bursts, or loses samples, it grows by that device
  // time, and the hold (which follows the filter) is off by the hand's motion over it.
  std::vector<glove::SharedFingerKfPtr> index_filters;
  for (const auto& g : gloves_) index_filters.push_back(glove::kf_state_for(*g.device->param_store(), g.right, "index"));
  struct Trail {
    std::uint64_t at_us;  // the fused frame's device time
    double s;
  };
  std::vector<std::vector<Trail>> trails(gloves_.size());
  const auto look = [&](std::size_t i, const FusedHandJointAngles& r) {
    std::uint64_t steps = 0;
    {
      std::lock_guard lock(index_filters[i]->mu);
      steps = index_filters[i]->kf.update_count;
    }
    trails[i].push_back({r.header.timestamp_us, seconds(r.header.timestamp_us) - 0.002 * static_cast<double>(steps)});
  };
  // Waits, within a deadline generous for a loaded host, until `done` holds for the newest record of every glove.
  const auto wait_for_records = [&](const auto& done) {
    const auto end = std::chrono::steady_clock::now() + kStreamDeadline;
    std::vector<bool> ok(gloves_.size(), false);
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t i = 0; i < gloves_.size(); ++i) {
        if (!ok[i]) {
          if (const auto r = latest(i)) {
            look(i, *r);
            ok[i] = done(i, *r);
          }
        }
      }
      if (std::ranges::all_of(ok, [](bool b) { return b; })) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  const auto all_on_emf = [](const FusedHandJointAngles& r) {
    return r.fingers.size() == 5 && std::ranges::all_of(r.fingers, [](const auto& f) { return f.state == 0; });
  };

  // The fusion's gates open after a steady run of good confidence, smoothed frame by frame: a starved host solves
  // fewer frames, so they open later in device time. The dropout waits until every finger has used its EMF for a
  // while (a few seconds of device time): all the test judges before it starts from there. (A dropout as the gates
  // first open is the next test's.)
  constexpr std::uint64_t kSteadyUs = 3'000'000;
  std::vector<std::optional<std::uint64_t>> on_emf_since(gloves_.size());
  ASSERT_TRUE(wait_for_records([&](std::size_t i, const FusedHandJointAngles& r) {
    if (!all_on_emf(r)) {
      on_emf_since[i].reset();
      return false;
    }
    if (!on_emf_since[i]) on_emf_since[i] = r.header.timestamp_us;
    return r.header.timestamp_us >= *on_emf_since[i] + kSteadyUs;
  })) << "every finger of both gloves on its EMF";
  // The plain frames had covered this much when the dropout began: it reaches none before.
  std::vector<std::uint64_t> dropout_after;
  for (const auto& covered : plain_covered) dropout_after.push_back(covered.load());
  for (auto& g : gloves_) g.sim->emf_dropout(kIndex, 1.0);
  std::vector<bool> held_seen(gloves_.size(), false);
  std::vector<std::uint64_t> back_at(gloves_.size(), 0);
  ASSERT_TRUE(wait_for_records([&](std::size_t i, const FusedHandJointAngles& r) {
    if (r.fingers.size() != 5) return false;
    if (r.fingers[kIndex].state == 1) held_seen[i] = true;
    if (!held_seen[i] || r.fingers[kIndex].state != 0) return false;
    back_at[i] = r.header.timestamp_us;
    return true;
  })) << "the index held, then back on its EMF";
  // Three seconds of device time after that for the blend back; then every stream ends at the same device time.
  std::vector<std::uint64_t> end_at(gloves_.size());
  ASSERT_TRUE(wait_for_records([&](std::size_t i, const FusedHandJointAngles& r) {
    end_at[i] = r.header.timestamp_us;
    return r.header.timestamp_us >= back_at[i] + 3'000'000;
  })) << "the fused streams ran on after the dropout";
  for (std::size_t i = 0; i < gloves_.size(); ++i) until[i].store(end_at[i]);
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const auto& g = gloves_[i];
    const auto& s = streams[i];
    SCOPED_TRACE(g.name);
    // Each stream ran to the end the test named (a stream that stopped ends at the deadline, short of it).
    const auto reached_end = [&](const auto& frames) {
      return !frames.empty() && frames.back().header.timestamp_us >= end_at[i];
    };
    ASSERT_TRUE(reached_end(s.plain_data)) << s.plain_data.size() << " frames";
    ASSERT_TRUE(reached_end(s.fused_data)) << s.fused_data.size() << " frames";
    const double span_s = covered_s(s.fused_data);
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
    // Within a few frames either side (loaded runs have measured up to 1.06 s), and shorter by no more than the plain
    // frames a loaded solver skipped at its edges.
    std::uint64_t edge_gaps_us = 0;
    for (std::size_t n = 1; n < s.plain_data.size(); ++n) {
      const std::uint64_t a = s.plain_data[n - 1].header.timestamp_us, b = s.plain_data[n].header.timestamp_us;
      if (b == *lost_from || a == *lost_to) edge_gaps_us += b - a;
    }
    EXPECT_LE(seconds(*lost_to - *lost_from), 1.15);
    EXPECT_GE(seconds(*lost_to - *lost_from), 0.85 - seconds(edge_gaps_us));
    // Every finger on its EMF from here on, until the dropout.
    const std::uint64_t t0 = *on_emf_since[i];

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
        // Good EMF once the start-up is over (a blend back from a start-up hold included): the fused angles are the
        // plain ones.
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
    // (Less the longest gap between fused frames around the dropout: a starved hub fuses and sends only the newest.)
    std::uint64_t fused_gap_us = 0;
    for (std::size_t n = 1; n < s.fused_data.size(); ++n) {
      const std::uint64_t a = s.fused_data[n - 1].header.timestamp_us, b = s.fused_data[n].header.timestamp_us;
      if (b >= *lost_from && a <= *lost_to) fused_gap_us = std::max(fused_gap_us, b - a);
    }
    EXPECT_GE(held.span_s(), 0.5 * lost_s - seconds(fused_gap_us)) << held.frames << " frames";
    ASSERT_GT(held.frames, 0u);
    // How far the filter's steps went out of step with the fused frames from a second before the dropout (its last
    // EMF anchors) until the index was back: the spread of the trail over that time.
    double trail_low = std::numeric_limits<double>::infinity(), trail_high = -trail_low;
    for (const Trail& tr : trails[i]) {
      if (tr.at_us + 1'000'000 < *lost_from || tr.at_us > back_at[i]) continue;
      trail_low = std::min(trail_low, tr.s);
      trail_high = std::max(trail_high, tr.s);
    }
    const double out_of_step_s = std::max(0.0, trail_high - trail_low);
    // The hand's fastest whole flexion over that time: what an out-of-step filter misses per second.
    double peak_rate = 0;
    for (std::uint64_t t = *lost_from - 500'000; t + 5'000 <= *lost_to; t += 5'000) {
      peak_rate = std::max(peak_rate, std::abs(flexion(truth_of(t + 5'000)) - flexion(truth_of(t))) / kDeg / 0.005);
    }
    const double out_of_step_deg = peak_rate * out_of_step_s;
    std::ranges::sort(hold_deg);
    const double hold_p90_deg = hold_deg[hold_deg.size() * 9 / 10];
    std::cout << g.name << " index held: whole flexion " << hold_p90_deg << "° in nine of ten frames, " << worst_hold_deg
              << "° at worst (plain IK " << worst_plain_deg << "°; the hand swept " << swept_deg
              << "°; the filter out of step with the frames by " << 1000 * out_of_step_s << " ms, at up to "
              << peak_rate << "°/s: " << out_of_step_deg << "°), mcp " << worst_joint[0] << "°, abduction "
              << worst_joint[1] << "°, pip " << worst_joint[2] << "°, dip " << worst_joint[3] << "°; blend back over "
              << blending << " frames\n";
    // The index on its IMU alone. The hold follows the filter's change since the last EMF frame, so it is as good
    // as the filter then: within 8° of the hand's whole flexion in nine of ten held frames, and at worst far closer
    // than what the EMF of the lost receiver gives; its abduction within 8°. The bounds hold on a loaded host too:
    // a filter whose IMU steps trail the frames by a steady lag is off by the hand's change of speed over that lag
    // only (measured: under 3° with the steps 25 ms out of step, printed above). (The filter splits the flexion
    // among the joints by its own coupling, with the DIP at half the PIP, so each flexion joint alone is off by
    // more.)
    EXPECT_LT(hold_p90_deg, 8.0);
    EXPECT_LT(worst_hold_deg, 0.5 * worst_plain_deg);
    EXPECT_LT(worst_joint[1], 8.0);
    ASSERT_TRUE(back) << "the EMF is used again";
    // The gate's 0.4 s of good confidence, in whole microseconds: a recovery of exactly 400,000 µs of frames is
    // 0.39999999999999997 s as seconds() gives it, and the gate's sum of the frames' steps reaches 0.4 there.
    EXPECT_GE(*back - *lost_to, 400'000u);
    EXPECT_EQ(growing, 0u) << "the blend back never moves away from the IK";
    ASSERT_TRUE(blend_left);
    EXPECT_EQ(*blend_left, (std::array<double, 4>{})) << "the blend back ends on the IK";

    // The synthesized skeleton and tips carry the fused fingers' tips.
    std::map<std::uint32_t, const FusedHandJointAngles*> fused;
    for (const auto& f : s.fused_data) fused[f.header.seq] = &f;
    ASSERT_TRUE(reached_end(s.tip_data)) << s.tip_data.size() << " frames";
    ASSERT_TRUE(reached_end(s.skeleton_data)) << s.skeleton_data.size() << " frames";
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

// Every thread of this process on one core, and a thread that spins on it: a starved host, on which the hub, the
// simulators and the solvers share what the spinning leaves. Undone when it goes.
class StarvedHost {
 public:
  StarvedHost() {
    CPU_ZERO(&all_);
    sched_getaffinity(0, sizeof(all_), &all_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pin(one);
    spinner_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  ~StarvedHost() {
    stop_ = true;
    spinner_.join();
    pin(all_);
  }

 private:
  static void pin(const cpu_set_t& set) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      (void)sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof(set), &set);
    }
    ::closedir(dir);
  }
  cpu_set_t all_;
  std::atomic<bool> stop_{false};
  std::thread spinner_;
};

// The index's EMF lost in the very frame its gate first opens, on a starved host: the filter has had one EMF update
// only, and the hold follows the hand from there as it does after a long run on the EMF.
TEST_F(GloveFusionLive, ADropoutAsTheGateFirstOpensOnAStarvedHostHoldsTheIndex) {
  install_wearer_models();
  install_true_mountings();
  for (Glove& g : gloves_) {
    SCOPED_TRACE(g.name);
    auto fused = device_subscribe_typed<FusedHandJointAngles>(*g.device, "synthesized/hand_joint_angles");
    ASSERT_TRUE(fused) << fused.error().to_string();
    // Starved once the streams are asked for: the subscription's requests are not what this test is about, and a
    // sanitizer build's device replies on one shared core can take longer than a request's time-out.
    StarvedHost starved;
    const std::string serial = g.device->param_store()->serial();
    // The fusion's newest record, looked at until the index is on its EMF for the first time.
    std::optional<std::uint64_t> opened_at;
    const auto end = std::chrono::steady_clock::now() + kStreamDeadline;
    while (!opened_at && std::chrono::steady_clock::now() < end) {
      const auto r = glove::synthesized_fused_angles_store().get(serial);
      if (r && r->fingers.size() == 5 && r->fingers[kIndex].state == 0) {
        opened_at = r->header.timestamp_us;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_TRUE(opened_at) << "the index's gate opened";
    // The collection's two seconds run from the dropout: what queued while the gate opened (on a starved host a
    // queue's frames span far more device time than their number) is left out.
    while (fused->try_recv()) {
    }
    g.sim->emf_dropout(kIndex, 1.0);
    // The two seconds from the dropout's first frame: on a starved host the frames still on their way through the
    // pipeline when the dropout is asked for (a second's worth and more: each stage's queue) come first, and a window
    // timed from the first frame received would end that much before the dropout's and its recovery's end.
    std::vector<FusedHandJointAngles> frames;
    std::optional<std::uint64_t> dropout_at;
    for (const auto end = std::chrono::steady_clock::now() + kStreamDeadline; std::chrono::steady_clock::now() < end;) {
      auto f = fused->try_recv();
      if (!f) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_EQ(f->fingers.size(), 5u);
      if (!dropout_at && f->fingers[kIndex].confidence < 0.85) dropout_at = f->header.timestamp_us;
      if (!dropout_at) continue;
      if (f->header.timestamp_us >= *dropout_at + 2'000'000) break;
      frames.push_back(std::move(*f));
    }
    ASSERT_TRUE(dropout_at) << "the dropout reached the host";
    const auto flexion = [](const auto& a) { return a[0] + a[2] + a[3]; };
    std::vector<double> hold_deg;
    Covered held;
    for (const auto& f : frames) {
      ASSERT_EQ(f.fingers.size(), 5u);
      if (f.fingers[kIndex].state != 1) continue;
      const auto truth = g.sim->glove_truth(f.header.timestamp_us);
      ASSERT_TRUE(truth);
      const auto& q = truth->joint_angles;
      hold_deg.push_back(std::abs(flexion(f.fingers[kIndex].angles) - (q[5] + q[7] + q[8])) / kDeg);
      held.add(f.header.timestamp_us);
    }
    // Most of the dropout's second held (a starved hub fuses only the newest frame).
    ASSERT_GE(held.span_s(), 0.5) << held.frames << " frames";
    std::ranges::sort(hold_deg);
    const double p90 = hold_deg[hold_deg.size() * 9 / 10], worst = hold_deg.back();
    std::cout << g.name << " index held from its first EMF frame: whole flexion " << p90 << "° in nine of ten frames, "
              << worst << "° at worst\n";
    // As the index held after seconds on its EMF: within 8° in nine of ten frames, and never a finger's swing off.
    EXPECT_LT(p90, 8.0);
    EXPECT_LT(worst, 20.0);
  }
}

}  // namespace
}  // namespace live_fusion_test
}  // namespace zarn::sdk::test
