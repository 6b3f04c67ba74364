// One hand IK solve (five fingers) along a smooth 120 Hz finger trajectory: gauge's IK API against
// orocos KDL's ChainIkSolverPos_LMA on the same chains and targets, both warm-started from the
// previous frame. Counters: mean remaining position error (mm) over the run.
#include <benchmark/benchmark.h>

#include <kdl/chain.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/solve_ik.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace {

using namespace zarn::gauge;

// At 120 frames per second this is two seconds, exactly one period of the sine in scene(). The
// step from frame 239 back to frame 0 is therefore as small as the others, and a warm start
// survives the wrap.
constexpr int kFrames = 240;

struct Scene {
  std::string wrist_urdf;
  UrdfHandChains chains;
  // Per frame and finger: the coil target.
  std::vector<std::array<FingertipTarget, kFingerCount>> targets;
  // The same poses as in targets, but not narrowed to float; the KDL run reads these and the gauge
  // run reads targets. Both are indexed by frame, then finger.
  std::vector<std::array<ChainPose, kFingerCount>> poses;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    const HandModel m = *parse_skeleton_json(builtin_skeleton(false));
    const std::string tx = *build_urdf(base_urdf(), m);
    out.wrist_urdf = *reroot_to_wrist_base(tx);
    const auto path = std::filesystem::temp_directory_path() / "bench_gauge_hand.urdf";
    std::ofstream(path) << tx;
    out.chains = *load_hand_chains(path);
    std::filesystem::remove(path);
    const JointLimits limits = default_joint_limits();
    for (int frame = 0; frame < kFrames; ++frame) {
      const double t = frame / 120.0;
      std::array<FingertipTarget, kFingerCount> tf;
      std::array<ChainPose, kFingerCount> pf;
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        FingerChain& chain = out.chains.fingers[f];
        std::vector<double> q(chain.dof);
        for (std::size_t j = 0; j < q.size(); ++j) {
          const JointLimit l = limits.fingers[f][j];
          // Swings 40% of the range to either side of the middle, so a tenth stays free at each
          // limit: limits of 0 and 1.5 give 0.15 to 1.35. Adding j and f shifts the phase, so the
          // joints do not move in step. As the targets come from forward kinematics of these
          // angles, the chain can reach each of them.
          q[j] = (l.lower + l.upper) / 2 + 0.4 * (l.upper - l.lower) * std::sin(std::numbers::pi * t + j + f);
        }
        chain_fk(chain, q);
        const ChainPose& e = chain.end_pose;
        pf[f] = e;
        tf[f].quaternion = {float(e.rotation.x()), float(e.rotation.y()), float(e.rotation.z()), float(e.rotation.w())};
        tf[f].position = {float(e.translation.x()), float(e.translation.y()), float(e.translation.z())};
      }
      out.targets.push_back(tf);
      out.poses.push_back(pf);
    }
    return out;
  }();
  return s;
}

void BM_HandIk_Gauge(benchmark::State& state) {
  const Scene& s = scene();
  auto solver = IkApiSolver::from_urdf_str(s.wrist_urdf);
  // Returning before the timed loop keeps the missing solver from being dereferenced; the run is
  // reported as an error.
  if (!solver) {
    state.SkipWithError("IK solver construction failed");
    return;
  }
  double error_sum = 0;
  std::int64_t solved = 0;
  int frame = 0;
  for (auto _ : state) {
    IkSolveOutput out = solver->solve(s.targets[frame]);
    benchmark::DoNotOptimize(out);
    for (double e : out.position_error) error_sum += e;
    // Counts fingers, not hands, so the mean below is per finger, as in the KDL run. This relies
    // on position_error holding one entry per finger.
    solved += kFingerCount;
    frame = (frame + 1) % kFrames;
  }
  state.counters["mean_err_mm"] = 1000.0 * error_sum / static_cast<double>(solved);
}
BENCHMARK(BM_HandIk_Gauge);

KDL::Chain kdl_chain(const FingerChain& chain) {
  KDL::Chain out;
  for (const ChainJoint& j : chain.joints) {
    const Quat& q = j.origin_rotation;
    const KDL::Frame origin(KDL::Rotation::Quaternion(q.x(), q.y(), q.z(), q.w()),
                            KDL::Vector(j.origin_translation.x(), j.origin_translation.y(), j.origin_translation.z()));
    if (j.kind == ChainJoint::Kind::Rotational) {
      // KDL takes a joint's axis and origin in the parent's frame, while j.axis is given in the
      // joint's own frame, so it is turned by the origin rotation first. With an origin turned 90°
      // about z, an x axis becomes y in the parent. At angle zero the segment's pose is then just
      // origin.
      const KDL::Vector axis = origin.M * KDL::Vector(j.axis.x(), j.axis.y(), j.axis.z());
      out.addSegment(KDL::Segment(j.name, KDL::Joint(j.name, origin.p, axis, KDL::Joint::RotAxis), origin));
    } else {
      // A fixed joint keeps its offset in the chain but adds no coordinate, so getNrOfJoints
      // counts the rotational ones alone.
      out.addSegment(KDL::Segment(j.name, KDL::Joint(j.name, KDL::Joint::Fixed), origin));
    }
  }
  return out;
}

void BM_HandIk_KdlLma(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<KDL::Chain> chains;
  std::vector<std::unique_ptr<KDL::ChainIkSolverPos_LMA>> solvers;
  std::vector<KDL::JntArray> q;
  // The chains are all in place before the first solver is built: a solver keeps a reference to
  // its chain, and growing the vector later would move the chains from under it.
  for (std::size_t f = 0; f < kFingerCount; ++f) chains.push_back(kdl_chain(s.chains.fingers[f]));
  const JointLimits limits = default_joint_limits();
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    solvers.push_back(std::make_unique<KDL::ChainIkSolverPos_LMA>(chains[f]));
    KDL::JntArray start(chains[f].getNrOfJoints());
    // The first frame has no previous solution, so it starts from the rest pose. The limits serve
    // that purpose alone here; this KDL solver does not enforce them.
    const auto rest = rest_pose(f, limits, start.rows());
    for (unsigned j = 0; j < start.rows(); ++j) start(j) = rest[j];
    q.push_back(start);
  }
  double error_sum = 0;
  std::int64_t solved = 0;
  int frame = 0;
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const ChainPose& p = s.poses[frame][f];
      const KDL::Frame target(KDL::Rotation::Quaternion(p.rotation.x(), p.rotation.y(), p.rotation.z(), p.rotation.w()),
                              KDL::Vector(p.translation.x(), p.translation.y(), p.translation.z()));
      KDL::JntArray out(q[f].rows());
      solvers[f]->CartToJnt(q[f], target, out);
      // The result becomes the next frame's start whatever status CartToJnt returned, so a solve
      // that fell short shows up in the mean error and also affects the following start.
      q[f] = out;
      // T_base_head belongs to the solver and is overwritten by its next solve, so it has to be
      // read here.
      error_sum += (solvers[f]->T_base_head.p - target.p).Norm();  // the pose it reached
      solved += 1;
    }
    benchmark::DoNotOptimize(q);
    frame = (frame + 1) % kFrames;
  }
  state.counters["mean_err_mm"] = 1000.0 * error_sum / static_cast<double>(solved);
}
BENCHMARK(BM_HandIk_KdlLma);

}  // namespace
