// The glove's EMF pose streams live, from simulated left and right gloves through the SDK manager, held against
// the coil poses of the simulated hand: on the legacy calibration path and on the spatial one, with the wearer's
// hand and with the built-in model, and with the device's frames damaged.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <map>
#include <numbers>

#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::test {
namespace live_emf_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPoseArray;
using namespace std::chrono_literals;

// Everything both gloves publish on `resource` over that much device time.
std::vector<std::vector<EmfPoseArray>> collect_both(std::vector<Glove>& gloves, std::string_view resource,
                                                    std::chrono::milliseconds how_long) {
  std::vector<std::optional<Subscription<EmfPoseArray>>> subs;
  std::vector<std::vector<EmfPoseArray>> data(gloves.size());
  std::vector<std::thread> threads;
  subs.reserve(gloves.size());
  for (std::size_t i = 0; i < gloves.size(); ++i) {
    auto s = device_subscribe_typed<EmfPoseArray>(*gloves[i].device, resource);
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return data;
    subs.emplace_back(std::move(*s));
    threads.push_back(collect(*subs.back(), data[i], how_long));
  }
  for (auto& t : threads) t.join();
  return data;
}

double rotation_degrees_between(const core::schemas::Quaternion_for_float& o, const std::array<double, 4>& t) {
  const Eigen::Quaterniond a(o.w, o.x, o.y, o.z), b(t[3], t[0], t[1], t[2]);
  return Eigen::AngleAxisd((a.normalized().conjugate() * b.normalized()).toRotationMatrix()).angle() * 180 / std::numbers::pi;
}

// Every pose within 1 mm (sign included) and 1.5° of the truth at its header time, confidence above 0.95.
void expect_follows_truth(const Glove& g, const std::vector<EmfPoseArray>& frames) {
  SCOPED_TRACE(g.name);
  ASSERT_GT(frames.size(), 300u) << "5 s of a 130 Hz stream";
  double worst_mm = 0, worst_deg = 0;
  float lowest = 1;
  for (const auto& f : frames) {
    const auto truth = g.sim->glove_truth(f.header.timestamp_us);
    ASSERT_TRUE(truth);
    ASSERT_EQ(f.poses.size(), 5u);
    EXPECT_EQ(f.header.frame_id, g.right ? "r_hand_emf_tx" : "l_hand_emf_tx");
    for (std::size_t k = 0; k < 5; ++k) {
      const auto& p = f.poses[k].pose.position;
      const auto& t = truth->coils[k].position;
      worst_mm = std::max(worst_mm, std::hypot(p[0] - t[0], p[1] - t[1], p[2] - t[2]) * 1000);
      worst_deg = std::max(worst_deg, rotation_degrees_between(f.poses[k].pose.orientation, truth->coils[k].orientation));
      lowest = std::min(lowest, f.poses[k].confidence);
    }
  }
  EXPECT_LT(worst_mm, 1.0);
  EXPECT_LT(worst_deg, 1.5);
  EXPECT_GT(lowest, 0.95f);
}

class GloveEmfLegacy : public GloveLive {};

TEST_F(GloveEmfLegacy, PosesFollowTheWearersCoils) {
  install_wearer_models();
  const auto frames = collect_both(gloves_, "emf_poses", 5s);
  for (std::size_t i = 0; i < gloves_.size(); ++i) expect_follows_truth(gloves_[i], frames[i]);
  // No spatial calibration offered: no structural stream.
  auto structural = device_subscribe_typed<EmfPoseArray>(*gloves_[0].device, "emf_poses_structural");
  EXPECT_FALSE(structural);
}

// The built-in model is not the wearer's hand, but its reach planes still put each coil on the right side.
TEST_F(GloveEmfLegacy, TheBuiltInModelResolvesTheHemisphereToo) {
  const auto frames = collect_both(gloves_, "emf_poses", 3s);
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    SCOPED_TRACE(gloves_[i].name);
    // The device time they cover, not their count: a starved host drops and skips frames of the same span.
    ASSERT_GE(covered_s(frames[i]), 2.9) << frames[i].size() << " frames";
    std::array<std::size_t, 5> wrong{};
    for (const auto& f : frames[i]) {
      const auto truth = gloves_[i].sim->glove_truth(f.header.timestamp_us);
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& p = f.poses[k].pose.position;
        const auto& t = truth->coils[k].position;
        if (p[0] * t[0] + p[1] * t[1] + p[2] * t[2] < 0) ++wrong[k];
      }
    }
    EXPECT_EQ(wrong, (std::array<std::size_t, 5>{})) << "frames on the wrong side, per finger";
  }
}

TEST_F(GloveEmfLegacy, DamagedFramesGiveDefaultPosesAndTheStreamGoesOn) {
  struct Case {
    sim::EmfDegrade how;
    std::vector<std::size_t> damaged;
  };
  const Case cases[] = {{sim::EmfDegrade::Cut50, {2, 3, 4}},
                        {sim::EmfDegrade::NanChannel, {1}},
                        {sim::EmfDegrade::ZeroFeedback, {}}};
  auto& g = gloves_[0];
  auto sub = device_subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
  ASSERT_TRUE(sub);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    const auto shows_the_case = [&](const EmfPoseArray& f) {
      for (std::size_t k = 0; k < f.poses.size(); ++k) {
        const bool damaged = std::ranges::find(c.damaged, k) != c.damaged.end();
        if (damaged ? f.poses[k].confidence != 0.0f : !(f.poses[k].confidence > 0.5f)) return false;
      }
      return f.poses.size() == 5;
    };
    g.sim->set_emf_degrade(c.how);
    // Frames solved before the change are still on their way: the case starts with its first frame, and the
    // stream is ordered, so every frame after it must show the case too.
    std::vector<EmfPoseArray> frames;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (frames.size() <= 20 && std::chrono::steady_clock::now() < deadline) {
      auto f = sub->try_recv();
      if (!f) {
        std::this_thread::sleep_for(1ms);
      } else if (!frames.empty() || shows_the_case(*f)) {
        frames.push_back(std::move(*f));
      }
    }
    ASSERT_GT(frames.size(), 20u);
    for (const auto& f : frames) {
      ASSERT_EQ(f.poses.size(), 5u);
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& p = f.poses[k];
        for (float v : p.pose.position) EXPECT_TRUE(std::isfinite(v));
        if (std::ranges::find(c.damaged, k) != c.damaged.end()) {
          EXPECT_EQ(p.confidence, 0.0f) << k;
        } else {
          EXPECT_GT(p.confidence, 0.5f) << k;
        }
      }
    }
  }
  g.sim->set_emf_degrade(sim::EmfDegrade::None);
}

// The wearer holds the little finger's pinch when the subscription starts, the thumb across the palm: the coils sit
// where the same stream puts them once the hand has opened and closed and taken the pinch again.
class GloveEmfCrossedThumb : public GloveLive {
  void configure(sim::SimOptions& o) override {
    o.hand_seed = 3;
    o.wear = *sim::parse_wear_mode("hold pinch_pinky");
  }
};

TEST_F(GloveEmfCrossedThumb, AHoldAtTheStartGivesTheCoilsOfTheSameHoldReachedFromTheCycle) {
  const auto mean_positions = [](const std::vector<EmfPoseArray>& frames) {
    std::array<Eigen::Vector3d, 5> sum{};
    for (auto& v : sum) v.setZero();
    for (const auto& f : frames) {
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& p = f.poses[k].pose.position;
        sum[k] += Eigen::Vector3d(p[0], p[1], p[2]);
      }
    }
    for (auto& v : sum) v /= static_cast<double>(std::max<std::size_t>(frames.size(), 1));
    return sum;
  };
  for (auto& g : gloves_) {
    SCOPED_TRACE(g.name);
    auto sub = device_subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
    ASSERT_TRUE(sub) << sub.error().to_string();
    std::vector<EmfPoseArray> at_start;
    collect(*sub, at_start, 500ms).join();
    ASSERT_GE(covered_s(at_start), 0.5);
    auto cycle = g.sim->wear(*sim::parse_wear_mode("cycle"));
    ASSERT_TRUE(cycle) << cycle.error();
    (void)frames_between(*sub, *cycle, *cycle + 2'000'000);
    auto held = g.sim->wear(*sim::parse_wear_mode("hold pinch_pinky"));
    ASSERT_TRUE(held) << held.error();
    const auto again = frames_between(*sub, *held + kSettleUs, *held + kSettleUs + 500'000);
    ASSERT_FALSE(again.empty());
    const auto a = mean_positions(at_start), b = mean_positions(again);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_LT((a[k] - b[k]).norm() * 1000, 5.0) << "coil " << k;
    // The thumb's pinch: next to the little finger's coil, not mirrored through the transmitter away from it.
    EXPECT_LT((a[0] - a[4]).norm(), 0.03);
  }
}

class GloveEmfModel1 : public GloveLive {
  void configure(sim::SimOptions& o) override { o.emf_spatial = sim::EmfSpatialModel::Model1; }
};

TEST_F(GloveEmfModel1, SpatialPosesFollowTheCoilsAndStructuralAddsTheOffsets) {
  install_wearer_models();
  std::vector<std::vector<EmfPoseArray>> poses, structural;
  std::thread a([&] { poses = collect_both(gloves_, "emf_poses", 5s); });
  std::thread b([&] { structural = collect_both(gloves_, "emf_poses_structural", 5s); });
  a.join();
  b.join();
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const auto& g = gloves_[i];
    expect_follows_truth(g, poses[i]);
    SCOPED_TRACE(g.name);
    const auto spatial = sim::emf_spatial_calibration(sim::EmfSpatialModel::Model1, g.right ? 7 : 3);
    std::map<std::uint32_t, const EmfPoseArray*> by_seq;
    for (const auto& f : poses[i]) by_seq[f.header.seq] = &f;
    std::size_t matched = 0;
    for (const auto& f : structural[i]) {
      auto it = by_seq.find(f.header.seq);
      if (it == by_seq.end()) continue;
      ++matched;
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& base = it->second->poses[k].pose;
        const auto d = glove::structural_offset(spatial->channels[k].runtime, base.orientation, g.right);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(f.poses[k].pose.position[j], base.position[j] + d[j], 1e-5);
        EXPECT_EQ(f.poses[k].pose.orientation, base.orientation);
      }
    }
    EXPECT_GT(matched, 300u);
  }
}

template <sim::EmfSpatialModel M>
class GloveEmfUnusedSpatial : public GloveLive {
  void configure(sim::SimOptions& o) override { o.emf_spatial = M; }
};
using GloveEmfModel2 = GloveEmfUnusedSpatial<sim::EmfSpatialModel::Model2>;
using GloveEmfEmpty = GloveEmfUnusedSpatial<sim::EmfSpatialModel::Empty>;

void expect_legacy_only(std::vector<Glove>& gloves, std::string_view status) {
  const auto frames = collect_both(gloves, "emf_poses", 1s);
  for (std::size_t i = 0; i < gloves.size(); ++i) {
    ASSERT_GT(frames[i].size(), 50u);
    for (const auto& p : frames[i].back().poses) EXPECT_GT(p.confidence, 0.95f);
  }
  auto structural = device_subscribe_typed<EmfPoseArray>(*gloves[0].device, "emf_poses_structural");
  ASSERT_FALSE(structural);
  EXPECT_EQ(structural.error().to_string(),
            "Dependency not met for virtual resource 'emf_poses_structural': missing 'emf_spatial_calib_data (" +
                std::string(status) + ")'");
}

TEST_F(GloveEmfModel2, RunsTheLegacyPath) { expect_legacy_only(gloves_, "UnsupportedModel(2)"); }
TEST_F(GloveEmfEmpty, RunsTheLegacyPath) { expect_legacy_only(gloves_, "Empty"); }

}  // namespace
}  // namespace live_emf_test
}  // namespace zarn::sdk::test
