#pragma once
// A hand that follows the last command exactly, for driving the opposition check's run state in tests.

#include <functional>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/cycle.hpp"

namespace zarn::doctor::opposition::testing {

struct CapturingSender : JointCommandSender {
  OppositionJointCommand last;
  bool finger_active = false;
  double dt = 0;
  std::size_t sent = 0;
  std::expected<void, std::string> send_joint_command(const OppositionJointCommand& command, bool active,
                                                      double step) override {
    last = command;
    finger_active = active;
    dt = step;
    ++sent;
    return {};
  }
};

struct Follower {
  std::unique_ptr<OppositionRunState> run;
  OppositionLog log;
  JointSnapshot hand;
  CapturingSender sender;

  explicit Follower(HandSide side = HandSide::left, double speed = 1.2) {
    hand.side = side;
    run = std::move(*new_opposition_run_state(log, speed));
  }
  OppositionController& controller() { return run->controller(); }

  // One 5 ms cycle; the hand then stands where it was commanded.
  void cycle() {
    (void)opposition_command_cycle(*run, hand, sender, 0.005);
    hand.velocities = (sender.last.position - hand.positions) / 0.005;
    hand.positions = sender.last.position;
  }
  // Cycles until the condition holds (at most the given number); whether it did.
  bool cycle_until(const std::function<bool(const OppositionStatus&)>& done, int cycles = 4000) {
    for (int i = 0; i < cycles; ++i) {
      if (done(controller().controller_status())) return true;
      cycle();
    }
    return done(controller().controller_status());
  }
  // Preset 4, started, initialised and into the approach of the index finger.
  bool to_approach() {
    return controller().set_thumb_preset(4) && start_opposition_controller(*run, hand) &&
           controller().begin_initialization(hand) &&
           cycle_until([](const OppositionStatus& s) { return s.state == OppositionState::Ready; }) &&
           controller().start_first_finger() &&
           cycle_until([](const OppositionStatus& s) { return s.state == OppositionState::Opposing; });
  }
  bool to_internal_force() {
    return to_approach() &&
           cycle_until([](const OppositionStatus& s) { return s.stage == OppositionStage::InternalForce; });
  }
};

}  // namespace zarn::doctor::opposition::testing
