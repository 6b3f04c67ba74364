// The glove's tactile dead-pixel check against its anchor, measured in the same run:
//   TactileCheck/100frames  run_tactile_check over 100 frames of 744 values (a film with a hot pixel and a dead
//                           row), against SortAnchor: one std::sort of the same 74,400 floats.
// At the end the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"

namespace {

using namespace zarn::doctor;

constexpr std::size_t kFrames = 100;

const std::vector<std::vector<float>>& film() {
  static const auto frames = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(0.05F, 0.3F);
    std::vector<std::vector<float>> out(kFrames, std::vector<float>(kTactileFrameValues));
    for (auto& f : out) {
      for (auto& v : f) v = noise(rng);
      f[5 * kTactileCols + 23] = 0.9F;
      for (std::size_t c = 0; c < kTactileCols; ++c) f[12 * kTactileCols + c] = 0.0F;
    }
    return out;
  }();
  return frames;
}

void TactileCheck(benchmark::State& state) {
  const auto& frames = film();
  for (auto _ : state) benchmark::DoNotOptimize(run_tactile_check(frames, {}));
}
BENCHMARK(TactileCheck)->Name("TactileCheck/100frames")->Unit(benchmark::kMicrosecond);

void SortAnchor(benchmark::State& state) {
  std::vector<float> all;
  for (const auto& f : film()) all.insert(all.end(), f.begin(), f.end());
  std::vector<float> work;
  for (auto _ : state) {
    state.PauseTiming();
    work = all;
    state.ResumeTiming();
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(SortAnchor)->Name("SortAnchor/74400")->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double check = reporter.us["TactileCheck/100frames"], anchor = reporter.us["SortAnchor/74400"];
  if (check > 0 && anchor > 0) {
    std::cout << "\nratio (same run):\n  TactileCheck/100frames / SortAnchor/74400   " << check / anchor << "\n";
  }
  return 0;
}
