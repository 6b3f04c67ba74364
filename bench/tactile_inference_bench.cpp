// The live path per tactile frame: the network alone, and the whole residual and binary inference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "zarn/tactile_calibrator/inference.hpp"

namespace {

using namespace zarn::tactile_calibrator;

// Starts from the untrained model and swaps in a network whose listed weights and biases are drawn
// from [-0.1, 0.1) with a fixed seed, so that repeated runs compute on the same numbers. Each
// pixel gets mask 1 and threshold 2.0.
ContactModel random_model() {
  auto net = BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(-0.1F, 0.1F);
  for (auto* v : {&net.fc1_w, &net.fc1_b, &net.fc2_w, &net.fc2_b, &net.mu_w, &net.mu_b, &net.ls_w, &net.ls_b}) {
    for (auto& x : *v) x = u(gen);
  }
  ContactModel model = untrained_contact_model();
  model.npz.valid_mask.assign(kTactilePixels, 1);
  model.npz.z_threshold.assign(kTactilePixels, 2.0F);
  // Moved only once the weights are filled in: the model holds the network as const, so they can't
  // be changed through it later.
  model.network = std::make_shared<const BaselineMlpFast>(std::move(net));
  return model;
}

void BM_ForwardInto(benchmark::State& state) {
  const ContactModel model = random_model();
  std::vector<float> x(kStateDim, 0.3F), h1, h2, mu, sigma, raw;
  for (auto _ : state) {
    model.network->forward_into(x, h1, h2, mu, sigma, raw);
    benchmark::DoNotOptimize(sigma.data());
  }
  // Multiply-adds of the five products, as floating-point operations.
  const double flops = 2.0 * (kHiddenDim * kStateDim + kHiddenDim * kHiddenDim + 2.0 * kTactilePixels * kHiddenDim);
  // flops counts one pass; this flag multiplies it by the iteration count and divides by the
  // elapsed time.
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ForwardInto);

void BM_TactileFrame(benchmark::State& state) {
  ResidualState residual = new_residual_state(random_model());
  // Takes its settings from the model inside residual, so residual has to be built first.
  TactileBinaryState binary = new_tactile_binary_state(residual.model.npz, 1.0F);
  std::vector<float> pressure(kTactilePixels);
  std::vector<double> joints(kJointCount);
  std::uint64_t t = 0;
  for (auto _ : state) {
    // Inputs move with t: pressure stays within 0.1 to 0.9, and a step of 10'000 advances the
    // joint sines by 0.01 rad.
    for (std::size_t m = 0; m < pressure.size(); ++m) pressure[m] = 0.5F + 0.4F * std::sin(0.01F * static_cast<float>(t + m));
    for (std::size_t j = 0; j < joints.size(); ++j) joints[j] = 0.3 * std::sin(1e-6 * static_cast<double>(t) + static_cast<double>(j));
    auto out = tactile_residual_infer(residual, pressure, joints, t);
    auto contact = tactile_binary_infer(binary, out->z);
    benchmark::DoNotOptimize(contact.data());
    t += 10'000;
  }
}
BENCHMARK(BM_TactileFrame);

}  // namespace
