// One training epoch at T = 10,000 frames (9,000 training rows in batches of 512, 1,000 validation
// rows), with its floating-point rate as a fraction of Eigen's own GEMM rate measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "fit.hpp"

namespace {

using namespace zarn::tactile_calibrator;
using detail::RowMatrix;

constexpr Eigen::Index kFrames = 10'000;

detail::DataSet synthetic(Eigen::Index rows, detail::Rng& rng) {
  detail::DataSet d{RowMatrix<float>(rows, kStateDim), RowMatrix<float>(rows, kTactilePixels),
                    RowMatrix<float>::Ones(rows, kTactilePixels)};
  for (Eigen::Index i = 0; i < d.x.size(); ++i) d.x.data()[i] = static_cast<float>(rng.normal());
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index p = 0; p < d.y.cols(); ++p) d.y(r, p) = 0.3F + 0.1F * d.x(r, p % kStateDim);
  }
  return d;
}

// Multiply-adds of the products, counted as two operations each.
double epoch_flops(double train_rows, double val_rows) {
  const double in = kStateDim, h = kHiddenDim, out = kTactilePixels;
  const double forward = 2.0 * (in * h + h * h + 2.0 * out * h);
  const double weight_grads = forward;
  const double input_grads = 2.0 * (2.0 * out * h + h * h);  // into h2 and into h1
  return train_rows * (forward + weight_grads + input_grads) + val_rows * forward;
}

// Eigen's rate on the epoch's dominant product shape: a 512-row batch through a 744 x 256 head.
double eigen_gemm_rate() {
  detail::Rng rng(3);
  RowMatrix<float> a(512, kHiddenDim), w(kTactilePixels, kHiddenDim), c(512, kTactilePixels);
  for (Eigen::Index i = 0; i < a.size(); ++i) a.data()[i] = static_cast<float>(rng.uniform());
  for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = static_cast<float>(rng.uniform());
  const double flops = 2.0 * 512 * kHiddenDim * kTactilePixels;
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> spent{};
  while (spent.count() < 0.5) {
    c.noalias() = a * w.transpose();
    benchmark::DoNotOptimize(c.data());
    ++runs;
    spent = std::chrono::steady_clock::now() - start;
  }
  return runs * flops / spent.count();
}

void BM_TrainEpochT10000(benchmark::State& state) {
  detail::Rng data_rng(1);
  const Eigen::Index val = kFrames / 10;
  detail::Split split{synthetic(kFrames - val, data_rng), synthetic(val, data_rng)};
  detail::Fitter fitter(std::move(split), 2);
  detail::Rng order(0);
  std::chrono::duration<double> spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto losses = fitter.run_epoch(1e-3, order);
    benchmark::DoNotOptimize(losses);
    spent += std::chrono::steady_clock::now() - start;
  }
  const double flops = epoch_flops(static_cast<double>(kFrames - val), static_cast<double>(val));
  const double rate = flops * static_cast<double>(state.iterations()) / spent.count();
  const double gemm = eigen_gemm_rate();
  state.counters["epoch_GFLOP"] = flops / 1e9;
  state.counters["GFLOP/s"] = rate / 1e9;
  state.counters["gemm_GFLOP/s"] = gemm / 1e9;
  state.counters["of_gemm"] = rate / gemm;
}

}  // namespace

BENCHMARK(BM_TrainEpochT10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
