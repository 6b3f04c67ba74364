// The online finger filter's steps against one 9×9 symmetric eigen-decomposition (the anchor, the biggest single
// piece of the unscented update), measured in the same run on a synthetic finger on a turning palm:
//   FingerStep   online_kf_update with the palm alignment and the full unscented update (aim: under 3 anchors);
//   PalmStep     online_kf_update_palm;
//   Eigen9       SelfAdjointEigenSolver of one 9×9 covariance.
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <vector>

#include "algorithms/kf_synth.hpp"
#include "algorithms/online_kf.hpp"

namespace {

using namespace zarn::sdk::algorithms;

constexpr std::size_t kSamples = 4096;

struct Samples {
  std::vector<test::ImuSample> palm, finger;
  KfMat3 r_dh_imu, b_palm_emf;
};

const Samples& samples() {
  static const Samples s = [] {
    test::KfSynth synth;
    Samples out;
    for (std::size_t k = 0; k < kSamples; ++k) {
      out.palm.push_back(synth.palm(k));
      out.finger.push_back(synth.finger(k));
    }
    out.r_dh_imu = synth.r_dh_imu;
    out.b_palm_emf = synth.b_palm_emf;
    return out;
  }();
  return s;
}

// A filter a second into the synthetic run: initialised and aligned.
OnlineFingerKf warmed() {
  const Samples& s = samples();
  OnlineFingerKf kf = online_kf_new(0.002);
  kf.r_dh_imu = s.r_dh_imu;
  kf.mount_from_params = true;
  kf.b_palm_emf = s.b_palm_emf;
  kf.has_b_palm_emf = true;
  for (std::size_t k = 0; k < 500; ++k) {
    online_kf_update_palm(kf, s.palm[k].accel, s.palm[k].gyro);
    online_kf_update(kf, s.finger[k].accel, s.finger[k].gyro);
  }
  return kf;
}

void FingerStep(benchmark::State& state) {
  const Samples& s = samples();
  OnlineFingerKf kf = warmed();
  const OnlineFingerKf start = kf;
  std::size_t k = 500;
  for (auto _ : state) {
    if (k == kSamples) {
      state.PauseTiming();
      kf = start;
      k = 500;
      state.ResumeTiming();
    }
    online_kf_update(kf, s.finger[k].accel, s.finger[k].gyro);
    ++k;
    benchmark::DoNotOptimize(kf.x);
  }
}
BENCHMARK(FingerStep);

void PalmStep(benchmark::State& state) {
  const Samples& s = samples();
  OnlineFingerKf kf = warmed();
  std::size_t k = 0;
  for (auto _ : state) {
    online_kf_update_palm(kf, s.palm[k].accel, s.palm[k].gyro);
    k = (k + 1) % kSamples;
    benchmark::DoNotOptimize(kf.palm.q);
  }
}
BENCHMARK(PalmStep);

void Eigen9(benchmark::State& state) {
  const OnlineFingerKf kf = warmed();
  const KfMat9 p = 9.0 * ((kf.p + kf.p.transpose()) / 2 + 1e-9 * KfMat9::Identity());
  for (auto _ : state) {
    Eigen::SelfAdjointEigenSolver<KfMat9> eig(p);
    benchmark::DoNotOptimize(eig.eigenvalues());
  }
}
BENCHMARK(Eigen9);

}  // namespace
