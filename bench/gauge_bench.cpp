// Hand kinematics: forward kinematics of a whole hand and the coil Jacobian, per call.
#include <benchmark/benchmark.h>

#include <array>

#include "zarn/gauge/algo/jacobian.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/skeleton.hpp"

namespace {

using namespace zarn::gauge;

HandModel builtin_model() { return *parse_skeleton_json(builtin_skeleton(false)); }

// The values climb from -0.1 to 0.2 in steps of 0.05 and start again every seven angles: index 0
// gives -0.1, index 2 gives 0 and index 7 is back at -0.1.
std::array<double, kHandAngles> bent_angles() {
  std::array<double, kHandAngles> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.05 * static_cast<double>(i % 7) - 0.1;
  return a;
}

void BM_HandFk(benchmark::State& state) {
  const HandModel m = builtin_model();
  const auto a = bent_angles();
  for (auto _ : state) {
    // One iteration covers the whole hand, so its time is to be compared with kFingerCount
    // iterations of BM_FingerFk, not with one.
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      FingerFk fk = finger_fk_root(m, f, finger_angles(a, f));
      benchmark::DoNotOptimize(fk);
    }
  }
}
BENCHMARK(BM_HandFk);

void BM_FingerFk(benchmark::State& state) {
  const HandModel m = builtin_model();
  const auto a = bent_angles();
  for (auto _ : state) {
    FingerFk fk = finger_fk_root(m, 1, finger_angles(a, 1));
    benchmark::DoNotOptimize(fk);
  }
}
BENCHMARK(BM_FingerFk);

void BM_RootJacobian(benchmark::State& state) {
  HandModelFk fk(builtin_model());
  const auto a = bent_angles();
  for (auto _ : state) {
    // The angles are set again in each iteration, so the reported time is that of the update and
    // the Jacobian together, although the values never change.
    fk.set_angles(1, finger_angles(a, 1));
    RootJacobian j = fk.root_jacobian(1);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_RootJacobian);

void BM_CoilJacobian(benchmark::State& state) {
  const HandModel m = builtin_model();
  const auto a = bent_angles();
  // The benchmark argument is the finger index, so values passed to Arg must stay below
  // kFingerCount.
  const std::size_t f = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    CoilJacobian j = coil_jacobian(m, f, finger_angles(a, f), finger_param_offset(f), 61 + finger_angle_offset(f));
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_CoilJacobian)->Arg(0)->Arg(1);

void BM_HandCoilJacobian(benchmark::State& state) {
  const HandModel m = builtin_model();
  const auto a = bent_angles();
  for (auto _ : state) {
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      // The arguments have to match those in BM_CoilJacobian, or the hand's time no longer stands
      // for the same call repeated over the fingers.
      CoilJacobian j = coil_jacobian(m, f, finger_angles(a, f), finger_param_offset(f), 61 + finger_angle_offset(f));
      benchmark::DoNotOptimize(j);
    }
  }
}
BENCHMARK(BM_HandCoilJacobian);

}  // namespace
