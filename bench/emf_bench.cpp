// The glove's EMF pipeline against its anchors, measured in the same run:
//   EmfSolve/frame        emf_solve of one simulated 5-channel frame, against Svd5: five JacobiSVD<Matrix3f> (full
//                         U and V) of the same corrected matrices; the frame period at 130 Hz is 7.69 ms.
//   ReachPlanes/build     build_emf_reach_planes of the built-in right hand, against GaugeChainFk/10080: 10,080
//                         evaluations of gauge's chain_fk on the same chains over the same sample grid.
#include <benchmark/benchmark.h>

#include <Eigen/SVD>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "algorithms/emf_solver.hpp"
#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "devices/zarn_glove/handlers/emf_post_process.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/sim/emf_synth.hpp"

namespace {

using namespace zarn;

constexpr std::size_t kFrames = 128;

struct Frames {
  core::schemas::EmfCalibrationData calibration = sim::emf_calibration(1);
  std::vector<core::schemas::EmfRawData> raw;
  std::vector<std::array<Eigen::Matrix3f, 5>> corrected;  // what the legacy path hands the SVD
};

// The frames are built on the first call and then shared. Both callers fetch them before their
// timed loop, so the build is not measured.
const Frames& frames() {
  static const Frames f = [] {
    Frames out;
    for (std::size_t i = 0; i < kFrames; ++i) {
      std::array<sim::CoilPose, 5> coils;
      for (std::size_t k = 0; k < 5; ++k) {
        // The coils sit one radian apart on an ellipse, 40 to 80 mm up; at 0.05 rad a frame, frame
        // 127 reaches 6.35 rad, just past a full turn.
        const double a = 0.05 * static_cast<double>(i) + static_cast<double>(k);
        coils[k].position_mm = {60 * std::cos(a), 40 + 10.0 * k, 70 * std::sin(a)};
      }
      core::schemas::EmfRawData raw;
      raw.data = sim::emf_raw_frame(out.calibration, nullptr, coils, true, 1, static_cast<std::uint32_t>(i));
      std::array<Eigen::Matrix3f, 5> c;
      // A channel takes 18 floats, nine amplitudes and then nine phases, row by row. Five channels
      // fill the first 90; three amplitude divisors and three phase offsets, shared by the
      // channels, follow. For k = 2, r = 1, t = 2 the amplitude is at 41 and the phase at 50.
      const float* fb = raw.data.data() + 90;
      for (std::size_t k = 0; k < 5; ++k) {
        const auto& ch = out.calibration.channels[k];
        for (int r = 0; r < 3; ++r) {
          for (int t = 0; t < 3; ++t) {
            const float a = raw.data[18 * k + 3 * r + t] / fb[t];
            // fmod keeps the sign of its first argument, so a negative result is lifted by one
            // turn before the half-plane test. A difference of -3.5 becomes 2.78, which lies
            // between π/2 and 3π/2 and makes the entry negative.
            float w = std::fmod(raw.data[18 * k + 9 + 3 * r + t] - fb[3 + t] - ch.fixed_phase[3 * r + t], 6.2831855f);
            if (w < 0) w += 6.2831855f;
            const float sign = (w > 1.5707964f && w < 4.712389f) ? -1.0f : 1.0f;
            c[k](r, t) = a * sign * ch.rx_coef[r] * out.calibration.channels[0].tx_coef[t];
          }
        }
      }
      // fb points into raw.data, so the move has to wait until the channel loop is done.
      out.raw.push_back(std::move(raw));
      out.corrected.push_back(c);
    }
    return out;
  }();
  return f;
}

void EmfSolve(benchmark::State& state) {
  const Frames& f = frames();
  auto solver = sdk::algorithms::emf_solver_new(f.calibration);
  std::size_t i = 0;
  for (auto _ : state) {
    auto out = sdk::algorithms::emf_solve(solver, f.raw[i++ % kFrames], "r_hand_emf_tx");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(EmfSolve)->Name("EmfSolve/frame");

void Svd5(benchmark::State& state) {
  const Frames& f = frames();
  std::size_t i = 0;
  for (auto _ : state) {
    for (const auto& c : f.corrected[i++ % kFrames]) {
      Eigen::JacobiSVD<Eigen::Matrix3f> svd(c, Eigen::ComputeFullU | Eigen::ComputeFullV);
      benchmark::DoNotOptimize(svd.singularValues());
    }
  }
}
BENCHMARK(Svd5)->Name("Svd5/frame");

void ReachPlanes(benchmark::State& state) {
  const auto urdf = sdk::glove::builtin_hand_urdf(true);
  for (auto _ : state) {
    auto planes = sdk::glove::build_emf_reach_planes(urdf, true);
    benchmark::DoNotOptimize(planes);
  }
}
BENCHMARK(ReachPlanes)->Name("ReachPlanes/build")->Unit(benchmark::kMillisecond);

void GaugeChainFk(benchmark::State& state) {
  auto tx = gauge::reroot_to_tx_base(sdk::glove::builtin_hand_urdf(true));
  const auto path = std::filesystem::temp_directory_path() / "bench_emf_hand.urdf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_hand_chains opens it.
  std::ofstream(path) << *tx;
  auto chains = gauge::load_hand_chains(path);
  std::filesystem::remove(path);
  std::size_t evaluations = 0;
  for (auto _ : state) {
    // Resetting here makes the counter report one pass over the grids, not the sum over all
    // iterations.
    evaluations = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      auto& chain = chains->fingers[k];
      const auto grid = sdk::glove::reach_sample_grid(k, true);
      std::vector<std::size_t> idx(grid.size(), 0);
      std::vector<double> q(grid.size());
      for (bool more = true; more;) {
        for (std::size_t j = 0; j < q.size(); ++j) q[j] = grid[j][idx[j]];
        gauge::chain_fk(chain, q);
        benchmark::DoNotOptimize(chain.end_pose);
        ++evaluations;
        // Counts idx up like an odometer, joint 0 fastest: a joint past its last sample returns to
        // 0 and carries into the next, and a carry out of the last joint ends the loop. Grids of 2
        // and 3 samples give six evaluations. Each joint needs at least one sample, since index 0
        // is read first.
        std::size_t j = 0;
        while (j < idx.size() && ++idx[j] == grid[j].size()) idx[j++] = 0;
        more = j < idx.size();
      }
    }
  }
  state.counters["evaluations"] = static_cast<double>(evaluations);
}
BENCHMARK(GaugeChainFk)->Name("GaugeChainFk/10080")->Unit(benchmark::kMillisecond);

}  // namespace
