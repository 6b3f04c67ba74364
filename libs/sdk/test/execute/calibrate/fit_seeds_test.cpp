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

#include "algorithms/emf_solver.hpp"
#include "devices/zarn_glove/handlers/emf_poses.hpp"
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
  std::string grade;
  double sigma_mm = 0;
  std::string sigma_joint = {};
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
Fit distance(const std::string& model, const std::string& truth, std::string grade) {
  auto a = gauge::read_urdf(model);
  auto b = gauge::read_urdf(truth);
  EXPECT_TRUE(a && b);
  Fit out{.joint_mm = 1e9, .joint = "unreadable", .grade = std::move(grade)};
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
  out.floor = distance(floor->urdf, *hand, floor->quality.quality_grade);
  out.emf = distance(emf->urdf, *hand, emf->quality.quality_grade);
  out.floor.sigma_mm = floor->quality.origin_sigma_mm;
  out.floor.sigma_joint = floor->quality.origin_sigma_joint;
  out.emf.sigma_mm = emf->quality.origin_sigma_mm;
  out.emf.sigma_joint = emf->quality.origin_sigma_joint;
  return out;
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
    std::printf("[fit] %-5s seed %2llu: %.3f mm at %s (grade %s); true poses %.3f mm at %s (grade %s)\n",
                h.right ? "right" : "left", static_cast<unsigned long long>(h.seed), h.emf.joint_mm, h.emf.joint.c_str(),
                h.emf.grade.c_str(), h.floor.joint_mm, h.floor.joint.c_str(), h.floor.grade.c_str());
    std::printf("[fit]    widest origin spread %.2f mm at %s; true poses %.2f mm at %s\n", h.emf.sigma_mm,
                h.emf.sigma_joint.c_str(), h.floor.sigma_mm, h.floor.sigma_joint.c_str());
    // What the glove's frames add to the fit's own floor: next to nothing.
    EXPECT_LT(h.emf.joint_mm, h.floor.joint_mm + 0.15);
    // The floor: the six poses leave some joint origins to the fit's shape priors, about a millimetre and a half for
    // these hands (1.04 to 1.67 mm measured, the same on both sides); a change of the fit that loses what the
    // poses tell shows here.
    EXPECT_LT(h.floor.joint_mm, 1.75);
  }
  // The grade reflects the origins' error: none of these hands can be told from one that is 1.5 mm off where the
  // poses say nothing, so none may read "A" while its origins are that far off, and every hand the fit brings well
  // within reads the best grade of them all.
  std::string best = "D";
  for (const HandFits& h : fits) best = std::min(best, h.emf.grade);
  for (const HandFits& h : fits) {
    SCOPED_TRACE(std::string(h.right ? "right" : "left") + " seed " + std::to_string(h.seed));
    if (h.emf.joint_mm > 1.5) {
      EXPECT_NE(h.emf.grade, "A") << h.emf.joint_mm << " mm at " << h.emf.joint;
    }
    if (h.emf.joint_mm < 1.2) {
      EXPECT_EQ(h.emf.grade, best);
    }
    EXPECT_EQ(h.emf.grade, h.floor.grade);
  }
}

}  // namespace
}  // namespace zarn::sdk::test
