// The glove's EMF/IMU fusion against its budgets and against the hand solver, measured in the same run on simulated
// frames of the wearer's right hand:
//   KfImuStep        one kf_imu filter step: the filter's lock, online_kf_update and the step timing (budget
//                    2000 µs at 500 steps per second);
//   Fusion           the fusion of one solved frame (five gates, EMF updates, post filters, finger FK and the three
//                    synthesized records), with good EMF (held=0) and with every finger held on its IMU (held=1);
//   HandSolverSolve  hand_solver_solve of the same frames, the anchor (sequential).
// At the end the ratios: KfImuStep against 2000 µs, Fusion against HandSolverSolve, both against the 7.7 ms frame
// budget of the 130 Hz EMF stream.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "algorithms/emf_solver.hpp"
#include "algorithms/hand_solver.hpp"
#include "algorithms/kf_synth.hpp"
#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "devices/zarn_glove/handlers/joint_angle_fusion.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace {

using namespace zarn;
namespace alg = sdk::algorithms;

constexpr std::size_t kFrames = 120;
constexpr double kStepBudgetUs = 2000;
constexpr double kFrameBudgetUs = 7700;

struct Scene {
  std::string urdf = sim::wearer_hand_urdf(true);
  std::vector<core::schemas::EmfPoseArray> poses;  // solved and remapped, 7.7 ms apart
  std::vector<alg::HandSolveResult> solved;
};

const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    const auto calibration = sim::emf_calibration(1);
    auto tx = gauge::reroot_to_tx_base(out.urdf);
    const auto path = std::filesystem::temp_directory_path() / "bench_glove_fusion_hand.urdf";
    std::ofstream(path) << *tx;
    auto chains = gauge::load_hand_chains(path);
    std::filesystem::remove(path);
    auto emf = alg::emf_solver_new(calibration);
    auto solver = alg::hand_solver_build(out.urdf, true);
    for (std::size_t i = 0; i < kFrames; ++i) {
      std::array<sim::CoilPose, 5> coils;
      for (std::size_t f = 0; f < 5; ++f) {
        auto& chain = chains->fingers[f];
        std::vector<double> q(chain.dof);
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = 0.3 + 0.3 * std::sin(0.05 * static_cast<double>(i) + j + f);
        if (f > 0) q[1] = 0.05 * std::sin(0.05 * static_cast<double>(i));
        gauge::chain_fk(chain, q);
        Eigen::Map<Eigen::Vector3d>(coils[f].position_mm.data()) = chain.end_pose.translation * 1000.0;
        Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(coils[f].rotation.data()) =
            chain.end_pose.rotation.toRotationMatrix();
      }
      core::schemas::EmfRawData raw;
      raw.header = {.seq = static_cast<std::uint32_t>(i), .timestamp_us = 7700ull * i, .frame_id = ""};
      raw.data = sim::emf_raw_frame(calibration, nullptr, coils, true, 1, static_cast<std::uint32_t>(i));
      auto poses = alg::emf_solve(emf, raw, "r_hand_emf_tx");
      for (std::size_t f = 0; f < 5; ++f) {
        auto& p = poses.poses[f].pose;
        sdk::glove::remap_to_model_frame(p);
        sdk::glove::mirror_right_hand(p);
        const double dot = p.position[0] * coils[f].position_mm[0] + p.position[1] * coils[f].position_mm[1] +
                           p.position[2] * coils[f].position_mm[2];
        if (dot < 0) {
          for (auto& v : p.position) v = -v;
        }
      }
      auto r = alg::hand_solver_solve(*solver, poses);
      out.poses.push_back(std::move(poses));
      out.solved.push_back(std::move(*r));
    }
    return out;
  }();
  return s;
}

void KfImuStep(benchmark::State& state) {
  alg::test::KfSynth synth;
  std::vector<alg::test::ImuSample> palm, finger;
  for (std::size_t k = 0; k < 4096; ++k) {
    palm.push_back(synth.palm(k));
    finger.push_back(synth.finger(k));
  }
  sdk::glove::SharedFingerKf f;
  f.kf = alg::online_kf_new(0.002);
  f.kf.r_dh_imu = synth.r_dh_imu;
  f.kf.mount_from_params = true;
  f.kf.b_palm_emf = synth.b_palm_emf;
  f.kf.has_b_palm_emf = true;
  for (std::size_t k = 0; k < 500; ++k) {
    alg::online_kf_update_palm(f.kf, palm[k].accel, palm[k].gyro);
    alg::online_kf_update(f.kf, finger[k].accel, finger[k].gyro);
  }
  const alg::OnlineFingerKf start = f.kf;
  double average_us = 0;
  std::size_t k = 500;
  for (auto _ : state) {
    if (k == finger.size()) {
      state.PauseTiming();
      f.kf = start;
      k = 500;
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(f.mu);
      alg::online_kf_update(f.kf, finger[k].accel, finger[k].gyro);
    }
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    average_us += 0.02 * (us - average_us);
    ++k;
    benchmark::DoNotOptimize(average_us);
  }
}
BENCHMARK(KfImuStep)->Unit(benchmark::kMicrosecond);

void Fusion(benchmark::State& state) {
  const Scene& s = scene();
  const bool held = state.range(0) != 0;
  const std::string serial = held ? "ZG1BENCHHELD" : "ZG1BENCHGOOD";
  auto store = sdk::param_store_new_empty(serial, "", 1);
  sdk::glove::HandFusion fusion(serial, true, store);
  std::vector<core::schemas::EmfPoseArray> poses = s.poses;
  std::vector<alg::HandSolveResult> solved = s.solved;
  // Half a second of good EMF first: the gates open and the filters take the EMF; then, held, it goes.
  std::size_t i = 0;
  const auto fuse = [&](std::size_t n) {
    auto& r = solved[n % kFrames];
    r.angles.header.timestamp_us = 7700ull * n;  // the gates see 7.7 ms steps
    fusion.fuse(poses[n % kFrames], r, r.angles);
  };
  for (; i < 65; ++i) fuse(i);
  if (held) {
    for (auto& p : poses) {
      for (auto& e : p.poses) e.confidence = 0.3f;
    }
  }
  for (auto _ : state) fuse(i++);
  sdk::glove::synthesized_records_remove(serial);
  sdk::glove::kf_states_reset(serial);
}
BENCHMARK(Fusion)->Arg(0)->Arg(1)->ArgName("held")->Unit(benchmark::kMicrosecond);

void HandSolverSolve(benchmark::State& state) {
  const Scene& s = scene();
  auto solver = alg::hand_solver_build(s.urdf, true);
  (void)solver->ik->set_parallel(false);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(alg::hand_solver_solve(*solver, s.poses[i++ % kFrames]));
}
BENCHMARK(HandSolverSolve)->Unit(benchmark::kMicrosecond);

// The console output, and each run's time per iteration in microseconds for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> us;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        us[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  rt::log::set_default_level(rt::log::Level::Warn);  // the filters' mounting records
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto get = [&](const std::string& name) {
    auto it = reporter.us.find(name);
    return it == reporter.us.end() ? 0.0 : it->second;
  };
  const double step = get("KfImuStep"), anchor = get("HandSolverSolve");
  std::cout << "\nratios (same run):\n";
  if (step > 0) std::cout << "  KfImuStep / 2000 us step budget        " << step / kStepBudgetUs << "\n";
  for (const char* name : {"Fusion/held:0", "Fusion/held:1"}) {
    const double f = get(name);
    if (f <= 0) continue;
    if (anchor > 0) std::cout << "  " << name << " / HandSolverSolve          " << f / anchor << "\n";
    std::cout << "  " << name << " / 7.7 ms frame budget      " << f / kFrameBudgetUs << "\n";
  }
  if (anchor > 0) std::cout << "  HandSolverSolve / 7.7 ms frame budget    " << anchor / kFrameBudgetUs << "\n";
  if (step > 0) std::cout << "  KfImuStep / 7.7 ms frame budget          " << step / kFrameBudgetUs << "\n";
  return 0;
}
