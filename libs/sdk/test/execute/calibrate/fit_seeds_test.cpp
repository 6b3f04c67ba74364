// The hand-model fit judged over many hands: ten simulated wearers of each side, each pose held as the calibration
// collects it (a second of frames at the glove's rate, tremor included). The frames are solved from the glove's
// EMF measurements as the glove handler solves them, and for comparison the same fit runs on the coils' true poses:
// the fit's floor, what the six poses can tell at all. In process, so that twenty hands cost seconds, not the
// minutes of twenty guided runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <zarn/nlohmann_json.hpp>

#include "algorithms/emf_solver.hpp"
#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "execute/executors/calibrate/entry.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/gauge/api/calibrate.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::test {
namespace {

constexpr std::uint64_t kSeeds[] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 37};
constexpr std::uint64_t kFrameUs = 7'692;  // 130 Hz
constexpr int kFramesPerPose = 130;        // the collection's second
constexpr std::uint64_t kSettledUs = 600'000;

struct Fit {
  double joint_mm = 0;
  std::string joint;
  std::optional<gauge::CalibrationOutput> out;
};

struct HandFits {
  bool right = false;
  std::uint64_t seed = 0;
  Fit floor, emf;
};

gauge::CalibrationSample sample_of(const core::schemas::Pose& p) {
  const auto& o = p.orientation;
  return {.target = {.quaternion = {o.x, o.y, o.z, o.w}, .position = p.position}};
}

core::schemas::Pose pose_of(const sim::TruthPose& t) {
  core::schemas::Pose p;
  p.position = {float(t.position[0]), float(t.position[1]), float(t.position[2])};
  p.orientation = {float(t.orientation[0]), float(t.orientation[1]), float(t.orientation[2]), float(t.orientation[3])};
  return p;
}

// The largest joint-origin distance (mm) of a model from the wearer's hand, and the joint.
Fit distance(gauge::CalibrationOutput fitted, const std::string& truth) {
  auto a = gauge::read_urdf(fitted.urdf);
  auto b = gauge::read_urdf(truth);
  EXPECT_TRUE(a && b);
  Fit out{.joint_mm = 1e9, .joint = "unreadable", .out = std::move(fitted)};
  if (!a || !b) return out;
  out.joint_mm = 0;
  for (const auto& jt : b->joints) {
    const auto* j = a->joint(jt.name);
    EXPECT_NE(j, nullptr) << jt.name;
    if (!j) continue;
    if (const double d = (j->origin_xyz - jt.origin_xyz).norm() * 1000; d > out.joint_mm) {
      out.joint_mm = d;
      out.joint = jt.name;
    }
  }
  return out;
}

// Both fits of one wearer: the poses taken in the calibration's order, their frames true and solved.
HandFits fit_hand(bool right, std::uint64_t seed) {
  HandFits out;
  out.right = right;
  out.seed = seed;
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.hand = right ? sim::Handedness::Right : sim::Handedness::Left;
  o.hand_seed = seed;
  o.seed = seed;
  auto wearer = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(wearer) << wearer.error().message();
  if (!wearer) return out;
  const auto calibration = sim::emf_calibration(seed);
  algorithms::EmfSolver solver = algorithms::emf_solver_new(calibration);
  gauge::CalibrationObservations truth_obs, emf_obs;
  std::uint32_t seq = 0;
  for (const auto& [pose, library_name] : gauge::required_poses()) {
    auto at = (*wearer)->wear(*sim::parse_wear_mode("hold " + pose));
    EXPECT_TRUE(at) << at.error();
    if (!at) return out;
    for (int i = 0; i < kFramesPerPose; ++i, ++seq) {
      const auto truth = (*wearer)->glove_truth(*at + kSettledUs + kFrameUs * static_cast<std::uint64_t>(i));
      EXPECT_TRUE(truth);
      if (!truth) return out;
      const auto coils = sim::coil_poses(*truth);
      gauge::CalibrationFrame true_frame, solved_frame;
      for (const auto& c : truth->coils) true_frame.fingers.push_back(sample_of(pose_of(c)));
      core::schemas::EmfRawData raw;
      raw.header.seq = seq;
      raw.data = sim::emf_raw_frame(calibration, nullptr, coils, right, seed, seq);
      auto solved = algorithms::emf_solve(solver, raw, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
      for (std::size_t f = 0; f < 5; ++f) {
        auto& p = solved.poses[f].pose;
        glove::remap_to_model_frame(p);
        if (right) glove::mirror_right_hand(p);
        // The hemisphere is the glove handler's to resolve (its own tests); here the side of the truth.
        const auto& t = truth->coils[f].position;
        if (p.position[0] * t[0] + p.position[1] * t[1] + p.position[2] * t[2] < 0) {
          for (float& v : p.position) v = -v;
        }
        solved_frame.fingers.push_back(sample_of(p));
      }
      truth_obs[pose].push_back(std::move(true_frame));
      emf_obs[pose].push_back(std::move(solved_frame));
    }
  }
  const auto hand = (*wearer)->wearer_hand_urdf();
  EXPECT_TRUE(hand);
  if (!hand) return out;
  auto floor = gauge::calibrate_hand(std::move(truth_obs), !right, false);
  auto emf = gauge::calibrate_hand(std::move(emf_obs), !right, false);
  EXPECT_TRUE(floor && emf) << (floor ? emf.error().message() : floor.error().message());
  if (!floor || !emf) return out;
  out.floor = distance(std::move(*floor), *hand);
  out.emf = distance(std::move(*emf), *hand);
  return out;
}

// The grade as it is defined, from the residual figures alone.
std::string residual_letter(const gauge::QualitySummary& q) {
  const double s_pos = std::clamp(1.0 - q.position_rms_mm / 5.0, 0.0, 1.0);
  const double s_rot = std::clamp(1.0 - q.rotation_rms_deg / 30.0, 0.0, 1.0);
  const double s_hyp = std::clamp(1.0 - static_cast<double>(q.hyperext_joints) / 15.0, 0.0, 1.0);
  const double score = 0.7 * s_pos + 0.15 * s_rot + 0.15 * s_hyp;
  return score >= 0.85 ? "A" : score >= 0.7 ? "B" : score >= 0.5 ? "C" : "D";
}

std::string spread_text(const std::optional<gauge::OriginSpreadSummary>& s) {
  if (!s) return "not estimated";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f mm at %s", s->widest_mm, s->joint.c_str());
  return text;
}

TEST(HandModelFitOverWearers, TenHandsOfEachSideComeWithinTheFitsFloor) {
  std::vector<std::pair<bool, std::uint64_t>> hands;
  for (bool right : {false, true}) {
    for (std::uint64_t seed : kSeeds) hands.emplace_back(right, seed);
  }
  std::vector<HandFits> fits(hands.size());
  {
    // A few hands at a time: each fit is one thread's work.
    std::mutex mu;
    std::size_t next = 0;
    std::vector<std::thread> workers;
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (;;) {
          std::size_t i;
          {
            std::lock_guard lock(mu);
            if (next == hands.size()) return;
            i = next++;
          }
          fits[i] = fit_hand(hands[i].first, hands[i].second);
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  for (const HandFits& h : fits) {
    SCOPED_TRACE(std::string(h.right ? "right" : "left") + " seed " + std::to_string(h.seed));
    ASSERT_TRUE(h.emf.out && h.floor.out);
    const gauge::QualitySummary& q = h.emf.out->quality;
    std::printf("[fit] %-5s seed %2llu: %.3f mm at %s (grade %s: %.3f mm, %.2f deg, %llu hyperextended); true poses "
                "%.3f mm at %s (grade %s)\n",
                h.right ? "right" : "left", static_cast<unsigned long long>(h.seed), h.emf.joint_mm, h.emf.joint.c_str(),
                q.quality_grade.c_str(), q.position_rms_mm, q.rotation_rms_deg,
                static_cast<unsigned long long>(q.hyperext_joints), h.floor.joint_mm, h.floor.joint.c_str(),
                h.floor.out->quality.quality_grade.c_str());
    std::printf("[fit]    widest origin spread %s; true poses %s\n", spread_text(h.emf.out->origin_spread).c_str(),
                spread_text(h.floor.out->origin_spread).c_str());
    // What the glove's frames add to the fit's own floor: next to nothing.
    EXPECT_LT(h.emf.joint_mm, h.floor.joint_mm + 0.15);
    // The floor: the six poses leave some joint origins to the fit's shape priors, about a millimetre and a half for
    // these hands (1.04 to 1.67 mm measured, the same on both sides); a change of the fit that loses what the
    // poses tell shows here.
    EXPECT_LT(h.floor.joint_mm, 1.75);
    // The letter is the one the residuals give, whatever the origins' spread; the spread is there beside it.
    for (const Fit* fit : {&h.emf, &h.floor}) {
      EXPECT_EQ(fit->out->quality.quality_grade, residual_letter(fit->out->quality));
      ASSERT_TRUE(fit->out->origin_spread);
      EXPECT_GT(fit->out->origin_spread->widest_mm, 0.0);
      EXPECT_FALSE(fit->out->origin_spread->joint.empty());
    }
    if ((!h.right && h.seed == 3) || (h.right && h.seed == 23)) EXPECT_EQ(q.quality_grade, "A");
  }
}

// The summary's quality keys, with the origins' spread and with an estimate that failed: the key is null and
// everything else, the letter first, as it was.
TEST(HandModelFitOverWearers, AFailedSpreadEstimateLeavesTheOutcomeAsItWas) {
  const HandFits h = fit_hand(false, 3);
  ASSERT_TRUE(h.emf.out);
  gauge::CalibrationOutput failed = *h.emf.out;
  testing::internal::CaptureStderr();
  failed.origin_spread = gauge::summarize_origin_spread(std::unexpected(gauge::Error("forced")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gauge] joint origins: spread not estimated: forced\n");
  EXPECT_FALSE(failed.origin_spread);

  nlohmann::ordered_json with, without;
  calibrate::add_quality_metrics(with, *h.emf.out);
  calibrate::add_quality_metrics(without, failed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : with.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"quality_grade", "position_rms_mm", "rotation_rms_deg", "hyperext_joints",
                                            "origin_spread"}));
  ASSERT_TRUE(h.emf.out->origin_spread);
  EXPECT_EQ(with["origin_spread"]["widest_mm"], h.emf.out->origin_spread->widest_mm);
  EXPECT_EQ(with["origin_spread"]["joint"], h.emf.out->origin_spread->joint);
  EXPECT_TRUE(without["origin_spread"].is_null());
  without["origin_spread"] = with["origin_spread"];
  EXPECT_EQ(without, with);
  EXPECT_EQ(with["quality_grade"], "A");
}

}  // namespace
}  // namespace zarn::sdk::test
