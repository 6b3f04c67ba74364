// A first hand-model calibration as the simulated wearer serves it: left and right gloves with hands of their own,
// read through the SDK's `emf_poses` by a user with no hand model yet. Each pose the calibration collects is taken,
// shown clearly moving in between and then held to the calibration's constraints and stability windows; the tactile
// calibration's motions move the solved joints and the pressures.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "glove/live_support.hpp"
#include "execute/executors/calibrate/poses.hpp"
#include "execute/executors/calibrate/stability.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::test {
namespace live_wearer_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
namespace calibrate = sdk::calibrate;
using core::schemas::HandJointAngles;
using core::schemas::TactileFrame;
using namespace std::chrono_literals;

constexpr std::uint64_t kHoldUs = 1'500'000;  // how long each pose is watched after that

// The poses in the order the calibration collects them.
constexpr std::string_view kPoses[] = {"flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky",
                                       "four_finger_bend_90"};

struct PoseTaken {
  std::string_view pose;
  std::uint64_t moved_at = 0;  // device time
  std::vector<EmfPoseArray> frames;
};

// The wearer takes every pose in turn, each as soon as the last one has been watched.
std::vector<PoseTaken> take_poses(Glove& g) {
  std::vector<PoseTaken> out;
  auto sub = device_subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
  EXPECT_TRUE(sub) << sub.error().to_string();
  if (!sub) return out;
  EXPECT_TRUE(flowing(*sub)) << g.name;
  for (std::string_view pose : kPoses) {
    auto at = g.sim->wear(*sim::parse_wear_mode("hold " + std::string(pose)));
    EXPECT_TRUE(at) << at.error();
    if (!at) return out;
    out.push_back({pose, *at, frames_between(*sub, *at, *at + kSettleUs + kHoldUs)});
  }
  return out;
}

double degrees_between(const core::schemas::Quaternion_for_float& o, const std::array<double, 4>& t) {
  const Eigen::Quaterniond a(o.w, o.x, o.y, o.z), b(t[3], t[0], t[1], t[2]);
  return Eigen::AngleAxisd((a.normalized().conjugate() * b.normalized()).toRotationMatrix()).angle() * 180 /
         std::numbers::pi;
}

class GloveWearer : public GloveLive, public ::testing::WithParamInterface<std::pair<std::uint64_t, std::uint64_t>> {
 protected:
  // Hand seeds: the left glove's first, the right's second.
  void configure(sim::SimOptions& o) override {
    o.hand_seed = o.identity.hand == sim::Handedness::Right ? GetParam().second : GetParam().first;
  }
};

TEST_P(GloveWearer, TakesEachCalibrationPoseAsTheCalibrationChecksIt) {
  std::vector<std::vector<PoseTaken>> taken(gloves_.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < gloves_.size(); ++i) threads.emplace_back([&, i] { taken[i] = take_poses(gloves_[i]); });
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const Glove& g = gloves_[i];
    ASSERT_EQ(taken[i].size(), std::size(kPoses)) << g.name;
    for (const PoseTaken& p : taken[i]) {
      SCOPED_TRACE(g.name + " " + std::string(p.pose));
      // Moving: the calibration's movement window sees the change at the full rate.
      auto movement = calibrate::stability_window_new(calibrate::MOVEMENT_STABILITY);
      double widest = 0;
      std::size_t settled = 0;
      for (const auto& f : p.frames) {
        if (f.header.timestamp_us >= p.moved_at + kSettleUs) break;
        calibrate::stability_window_push(movement, calibrate::fingertip_positions(f));
        if (movement.last_variance != calibrate::kNoVariance) widest = std::max(widest, movement.last_variance);
        ++settled;
      }
      EXPECT_GT(widest, 0.00002) << "the hand moved between the poses";

      // Held: every frame meets the pose's constraints and the hold window stays steady.
      const auto* pose = std::find_if(calibrate::CALIBRATION_POSES.begin(), calibrate::CALIBRATION_POSES.end(),
                                      [&](const calibrate::CalibrationPose& c) { return c.name == p.pose; });
      ASSERT_NE(pose, calibrate::CALIBRATION_POSES.end());
      ASSERT_FALSE(pose->constraints.empty());
      auto hold = calibrate::stability_window_new(calibrate::HOLD_STABILITY);
      double steadiest = 0, worst_mm = 0, worst_deg = 0;
      std::size_t held = 0;
      Covered held_span;
      for (std::size_t k = settled; k < p.frames.size(); ++k) {
        const auto& f = p.frames[k];
        ASSERT_EQ(f.poses.size(), 5u);
        EXPECT_TRUE(calibrate::check_pose_constraints(pose->constraints, f, g.right)) << "at frame " << held;
        const bool stable = calibrate::stability_window_push(hold, calibrate::fingertip_positions(f));
        if (held >= 19) {
          EXPECT_TRUE(stable) << "variance " << hold.last_variance << " at frame " << held;
          steadiest = std::max(steadiest, hold.last_variance);
        }
        const auto truth = g.sim->glove_truth(f.header.timestamp_us);
        ASSERT_TRUE(truth);
        for (std::size_t c = 0; c < 5; ++c) {
          const auto& x = f.poses[c].pose.position;
          const auto& t = truth->coils[c].position;
          worst_mm = std::max(worst_mm, std::hypot(x[0] - t[0], x[1] - t[1], x[2] - t[2]) * 1000);
          worst_deg = std::max(worst_deg, degrees_between(f.poses[c].pose.orientation, truth->coils[c].orientation));
        }
        held_span.add(f.header.timestamp_us);
        ++held;
      }
      // A second and more of the held pose, in a whole hold window of frames and more (a loaded host's EMF solver
      // skips frames when far behind, so their count is not the stream's rate).
      EXPECT_GE(held_span.span_s(), 1.0) << held << " frames";
      EXPECT_GT(held, calibrate::HOLD_STABILITY.window);
      EXPECT_LE(steadiest, 0.0002);
      EXPECT_LT(worst_mm, 1.0) << "the poses are the wearer's coils";
      EXPECT_LT(worst_deg, 1.5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(HandSeeds, GloveWearer,
                         ::testing::Values(std::pair<std::uint64_t, std::uint64_t>{11, 23},
                                           std::pair<std::uint64_t, std::uint64_t>{23, 11}));

class GloveWearerMotions : public GloveLive {
 protected:
  void configure(sim::SimOptions& o) override { o.hand_seed = 11; }
};

TEST_F(GloveWearerMotions, EachTactileMotionMovesTheSolvedJointsAndThePressures) {
  Glove& g = gloves_[1];
  // Both streams flowing before the first motion starts: its window is device time from the motion on, and a
  // loaded host may take longer than that to start the solvers.
  auto streams = flowing_paired_streams(*g.device);
  ASSERT_TRUE(streams.angles && streams.tactile);
  auto& angles = streams.angles;
  auto& tactile = streams.tactile;
  for (std::string_view motion : sim::kWearMotions) {
    SCOPED_TRACE(motion);
    auto at = g.sim->wear(*sim::parse_wear_mode("motion " + std::string(motion)));
    ASSERT_TRUE(at) << at.error();
    // Watched for two and a half seconds once the hand is in the motion: a full repetition of each.
    const std::uint64_t from = *at + kSettleUs, until = from + 2'500'000;
    std::vector<TactileFrame> pressures;
    std::thread reader([&] { pressures = frames_between(*tactile, from, until); });
    const auto solved = frames_between(*angles, from, until);
    reader.join();
    // Most of the window's device time in each (their counts fall on a loaded host: the solvers skip ahead).
    ASSERT_GE(covered_s(solved), 2.0) << solved.size() << " frames";
    ASSERT_GE(covered_s(pressures), 2.0) << pressures.size() << " frames";

    double widest = 0;
    for (std::size_t f = 0; f < 5; ++f) {
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) {
        double lo = 1e9, hi = -1e9;
        for (const auto& a : solved) {
          lo = std::min(lo, a.fingers[f].angles[j]);
          hi = std::max(hi, a.fingers[f].angles[j]);
        }
        widest = std::max(widest, hi - lo);
      }
    }
    EXPECT_GT(widest, 1e-4) << "the joints moved";
    float lo = 1e9f, hi = -1e9f;
    for (const auto& p : pressures) {
      ASSERT_EQ(p.data.size(), 744u);
      for (float v : p.data) {
        if (std::isfinite(v) && v >= 0) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
    }
    EXPECT_GT(hi - lo, 1e-6f) << "the pressures have a dynamic range";
  }
}

}  // namespace
}  // namespace live_wearer_test
}  // namespace zarn::sdk::test
