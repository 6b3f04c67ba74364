// The glove's joint-angle solve against gauge's IK alone, on simulated frames of the wearer's right hand, measured
// in the same run, sequential and parallel (the five fingers on gauge's pool):
//   HandSolverSolve       hand_solver_solve of one EmfPoseArray, against SolveIkApi: solve_ik_api on the same
//                         targets (the wrapper's cost);
//   FrameChain            emf_solve, the frame remap, hand_solver_solve, the FK snapshot and the skeleton record of
//                         one raw frame, against SolveIkApi. The frame budget at 130 Hz is 7.7 ms.
// Run with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true and compare the "_min" rows.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "algorithms/emf_solver.hpp"
#include "algorithms/fk_snapshot_share.hpp"
#include "algorithms/hand_solver.hpp"
#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace {

using namespace zarn;

constexpr std::size_t kFrames = 120;

struct Scene {
  std::string urdf = sim::wearer_hand_urdf(true);
  core::schemas::EmfCalibrationData calibration = sim::emf_calibration(1);
  std::vector<core::schemas::EmfRawData> raw;
  std::vector<core::schemas::EmfPoseArray> poses;  // the solved, remapped frames
  std::vector<std::array<gauge::FingertipTarget, 5>> targets;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    auto tx = gauge::reroot_to_tx_base(out.urdf);
    const auto path = std::filesystem::temp_directory_path() / "bench_glove_ik_hand.urdf";
    std::ofstream(path) << *tx;
    auto chains = gauge::load_hand_chains(path);
    std::filesystem::remove(path);
    auto solver = sdk::algorithms::emf_solver_new(out.calibration);
    for (std::size_t i = 0; i < kFrames; ++i) {
      std::array<sim::CoilPose, 5> coils;
      for (std::size_t f = 0; f < 5; ++f) {
        auto& chain = chains->fingers[f];
        std::vector<double> q(chain.dof);
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = 0.3 + 0.3 * std::sin(0.05 * static_cast<double>(i) + j + f);
        if (f > 0) q[1] = 0.05 * std::sin(0.05 * static_cast<double>(i));  // abduction stays small
        gauge::chain_fk(chain, q);
        const auto& e = chain.end_pose;
        Eigen::Map<Eigen::Vector3d>(coils[f].position_mm.data()) = e.translation * 1000.0;
        Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(coils[f].rotation.data()) = e.rotation.toRotationMatrix();
      }
      core::schemas::EmfRawData raw;
      raw.header.seq = static_cast<std::uint32_t>(i);
      raw.data = sim::emf_raw_frame(out.calibration, nullptr, coils, true, 1, static_cast<std::uint32_t>(i));
      auto poses = sdk::algorithms::emf_solve(solver, raw, "r_hand_emf_tx");
      std::array<gauge::FingertipTarget, 5> t;
      for (std::size_t f = 0; f < 5; ++f) {
        auto& p = poses.poses[f].pose;
        sdk::glove::remap_to_model_frame(p);
        sdk::glove::mirror_right_hand(p);
        // The coil's true side: benchmarks need no hemisphere handling.
        const double dot = p.position[0] * coils[f].position_mm[0] + p.position[1] * coils[f].position_mm[1] +
                           p.position[2] * coils[f].position_mm[2];
        if (dot < 0) {
          for (auto& v : p.position) v = -v;
        }
        t[f].quaternion = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
        t[f].position = p.position;
      }
      out.raw.push_back(std::move(raw));
      out.poses.push_back(std::move(poses));
      out.targets.push_back(t);
    }
    return out;
  }();
  return s;
}

// On a shared machine the least disturbed of several repetitions is the figure to compare.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void SolveIkApi(benchmark::State& state) {
  const Scene& s = scene();
  auto ik = gauge::IkApiSolver::from_urdf_str(s.urdf);
  (void)ik->set_parallel(state.range(0) != 0);
  (void)gauge::solve_ik_api(*ik, s.targets[0]);  // as the wrappers below, whose first frame settles
  std::size_t i = 1;
  for (auto _ : state) benchmark::DoNotOptimize(gauge::solve_ik_api(*ik, s.targets[i++ % kFrames]));
}
BENCHMARK(SolveIkApi)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("parallel")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);

void HandSolverSolve(benchmark::State& state) {
  const Scene& s = scene();
  auto solver = sdk::algorithms::hand_solver_build(s.urdf, true);
  (void)solver->ik->set_parallel(state.range(0) != 0);
  (void)sdk::algorithms::hand_solver_solve(*solver, s.poses[0]);  // the first frame settles: not the per-frame cost
  std::size_t i = 1;
  for (auto _ : state) benchmark::DoNotOptimize(sdk::algorithms::hand_solver_solve(*solver, s.poses[i++ % kFrames]));
}
BENCHMARK(HandSolverSolve)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("parallel")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);

void FrameChain(benchmark::State& state) {
  const Scene& s = scene();
  auto emf = sdk::algorithms::emf_solver_new(s.calibration);
  auto solver = sdk::algorithms::hand_solver_build(s.urdf, true);
  (void)solver->ik->set_parallel(state.range(0) != 0);
  auto share = sdk::algorithms::fk_snapshot_share_for("ZG1BENCH");
  (void)sdk::algorithms::hand_solver_solve(*solver, s.poses[0]);  // the first frame settles: not the per-frame cost
  std::size_t i = 1;
  for (auto _ : state) {
    const std::size_t frame = i++ % kFrames;
    auto poses = sdk::algorithms::emf_solve(emf, s.raw[frame], "r_hand_emf_tx");
    for (std::size_t f = 0; f < 5; ++f) {
      auto& p = poses.poses[f].pose;
      sdk::glove::remap_to_model_frame(p);
      sdk::glove::mirror_right_hand(p);
      // The side the scene found (the handler's reach planes cost two dot products).
      const auto& want = s.poses[frame].poses[f].pose.position;
      if (p.position[0] * want[0] + p.position[1] * want[1] + p.position[2] * want[2] < 0) {
        for (auto& v : p.position) v = -v;
      }
    }
    auto r = sdk::algorithms::hand_solver_solve(*solver, poses);
    auto snap = std::make_shared<sdk::algorithms::FkSnapshot>();
    snap->tip_poses = r->tip_poses;
    for (const auto& f : r->joint_frames) snap->joint_frames.push_back({f.name, f.pose, 0.0f});
    sdk::algorithms::fk_snapshot_publish(*share, snap);
    core::schemas::HandSkeleton sk;
    for (const auto& f : sdk::algorithms::fk_snapshot_latest(*share)->joint_frames) sk.joints.push_back(f);
    benchmark::DoNotOptimize(sk);
  }
}
BENCHMARK(FrameChain)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("parallel")
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", least);

}  // namespace
