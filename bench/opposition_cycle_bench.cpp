// One command cycle of the thumb-opposition check (controller step in the index finger's approach, compensation,
// send to a sender that drops the command) against its anchor measured in the same run: one update_model_state
// of the same hand model (forward kinematics and bias torques).
#include <benchmark/benchmark.h>

#include <iostream>

#include "ratio_reporter.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"

namespace {

using namespace zarn::doctor::opposition;

struct NullSender : JointCommandSender {
  std::expected<void, std::string> send_joint_command(const OppositionJointCommand& command, bool,
                                                      double) override {
    benchmark::DoNotOptimize(command.position.data());
    return {};
  }
};

// A run state in the approach stage of the index finger, the hand standing at the last command.
struct ApproachRun {
  OppositionLog log;
  std::unique_ptr<OppositionRunState> run = std::move(*new_opposition_run_state(log, 1.2));
  JointSnapshot hand;
  NullSender sender;

  ApproachRun() {
    OppositionController& c = run->controller();
    (void)c.set_thumb_preset(4);
    (void)start_opposition_controller(*run, hand);
    (void)c.begin_initialization(hand);
    struct Follow : JointCommandSender {
      JointVector last = JointVector::Zero();
      std::expected<void, std::string> send_joint_command(const OppositionJointCommand& cmd, bool, double) override {
        last = cmd.position;
        return {};
      }
    } follow;
    auto until = [&](OppositionState state) {
      for (int i = 0; i < 4000 && c.controller_status().state != state; ++i) {
        (void)opposition_command_cycle(*run, hand, follow, 0.005);
        hand.positions = follow.last;
      }
    };
    until(OppositionState::Ready);
    (void)c.start_first_finger();
    until(OppositionState::Opposing);
    // Stay in the approach: set the finger back so the gap never closes during the benchmark.
    hand.positions.segment<4>(4).setZero();
  }
};

void CommandCycle(benchmark::State& state) {
  ApproachRun r;
  for (auto _ : state) {
    auto sent = opposition_command_cycle(*r.run, r.hand, r.sender, 0.005);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(CommandCycle)->Name("OppositionCycle/cycle");

void ModelUpdate(benchmark::State& state) {
  OppositionModelState model = model_for_side(HandSide::left);
  model.q.setConstant(0.3);
  model.qd.setConstant(0.5);
  for (auto _ : state) {
    update_model_state(model);
    benchmark::DoNotOptimize(model.bias_torques.data());
  }
}
BENCHMARK(ModelUpdate)->Name("UpdateModelState/anchor");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double cycle = reporter.us["OppositionCycle/cycle"], anchor = reporter.us["UpdateModelState/anchor"];
  if (cycle > 0 && anchor > 0) {
    std::cout << "\nns per cycle: " << cycle * 1000 << "\nratio (same run):\n  OppositionCycle/cycle / "
              << "UpdateModelState/anchor   " << cycle / anchor << "\n";
  }
  return 0;
}
