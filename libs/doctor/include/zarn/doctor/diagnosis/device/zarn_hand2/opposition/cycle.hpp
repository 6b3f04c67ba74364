#pragma once
// The per-cycle command path of the thumb-opposition check: which targets are commanded (the controller's while
// it is engaged, the slew limiter's otherwise), how fast the commanded reference may move, the gains, the gravity
// and motion compensation efforts, the joint-limit clamp, and the hand-over of each cycle to an attached recorder.
// Each component keeps its own lock; a cycle holds the command path's for its duration and takes the others' inside.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_snapshot.hpp"

namespace zarn::doctor::opposition {

inline constexpr double kCommandKp = 3.0;
inline constexpr double kCommandKd = 0.05;

std::expected<void, std::string> validate_joint_snapshot(const JointSnapshot& snapshot);

class JointTargetLimiter {
 public:
  explicit JointTargetLimiter(double max_speed_rad_s) : max_speed_rad_s_(max_speed_rad_s) {}
  std::expected<void, std::string> set_limiter_target(const JointVector& target);
  std::expected<JointTargets, std::string> limiter_step(const JointSnapshot& snapshot, double dt);
  std::expected<void, std::string> reset_limiter(const JointSnapshot& snapshot);

 private:
  mutable std::mutex mutex_;
  double max_speed_rad_s_;
  JointVector target_ = JointVector::Zero();
  JointVector reference_ = JointVector::Zero();
  bool initialized_ = false;
};
std::expected<std::unique_ptr<JointTargetLimiter>, std::string> new_target_limiter(double max_speed_rad_s);

class EffortCompensator {
 public:
  EffortCompensator(double effort_limit, double torque_scale)
      : effort_limit_(effort_limit), torque_scale_(torque_scale) {}
  std::expected<void, std::string> reset_compensation(const JointSnapshot& snapshot);
  std::expected<JointVector, std::string> compute_compensation(const JointSnapshot& snapshot);
  double effort_limit() const { return effort_limit_; }
  // The side of the loaded model, none before the first snapshot.
  std::optional<HandSide> model_side() const;
  // How many models were built, to show that a side is built once.
  std::size_t models_built() const;

 private:
  void ensure_side_model(HandSide side);
  mutable std::mutex mutex_;
  std::optional<OppositionModelState> model_;
  std::size_t models_built_ = 0;
  const double effort_limit_;
  const double torque_scale_;
};

// Sends one command to the hand; the item's sender also records the stage commands for the quality check.
class JointCommandSender {
 public:
  virtual ~JointCommandSender() = default;
  virtual std::expected<void, std::string> send_joint_command(const OppositionJointCommand& command,
                                                              bool finger_active, double dt) = 0;
};

struct OppositionCycleRecord {
  std::chrono::system_clock::time_point wall_time;
  std::chrono::steady_clock::time_point monotonic_time;
  double requested_dt = 0;
  double dt = 0;
  JointSnapshot snapshot;
  OppositionStatus status;  // what the controller made of the snapshot
  JointTargets step;        // the controller's or the limiter's targets
  OppositionJointCommand command;
  bool finger_active = false;
  OppositionSnapshot opposition;
  std::optional<std::string> send_error;  // none when sent
};

class OppositionRecorderHook {
 public:
  virtual ~OppositionRecorderHook() = default;
  virtual bool is_active() const = 0;
  virtual void record_cycle(const OppositionCycleRecord& record) = 0;
};

class OppositionRunState {
 public:
  OppositionController& controller() { return *controller_; }
  JointTargetLimiter& limiter() { return *limiter_; }
  EffortCompensator& compensator() { return compensator_; }
  void set_recorder_hook(std::shared_ptr<OppositionRecorderHook> hook);
  bool engaged() const;

 private:
  friend std::expected<std::unique_ptr<OppositionRunState>, std::string> new_opposition_run_state(OppositionLog&,
                                                                                                   double);
  friend std::expected<void, std::string> reset_opposition_to_snapshot(OppositionRunState&, const JointSnapshot&);
  friend std::expected<void, std::string> start_opposition_controller(OppositionRunState&, const JointSnapshot&);
  friend std::expected<void, std::string> reset_controller(OppositionRunState&, const std::optional<JointSnapshot>&);
  friend std::expected<void, std::string> opposition_command_cycle(OppositionRunState&, const JointSnapshot&,
                                                                   JointCommandSender&, double);
  OppositionRunState(std::unique_ptr<OppositionController> controller, std::unique_ptr<JointTargetLimiter> limiter,
                     double max_speed_rad_s)
      : controller_(std::move(controller)), limiter_(std::move(limiter)), max_speed_rad_s_(max_speed_rad_s) {}

  std::unique_ptr<OppositionController> controller_;
  std::unique_ptr<JointTargetLimiter> limiter_;
  EffortCompensator compensator_{1.0, 1.0};
  mutable std::mutex path_mutex_;
  JointVector reference_ = JointVector::Zero();
  double max_speed_rad_s_;
  bool engaged_ = false;
  bool initialized_ = false;
  mutable std::mutex recorder_mutex_;
  std::shared_ptr<OppositionRecorderHook> recorder_;
};

// The controller (default configuration, the given command speed), limiter and compensator of one check run.
std::expected<std::unique_ptr<OppositionRunState>, std::string> new_opposition_run_state(OppositionLog& log,
                                                                                         double max_speed_rad_s);
// The check item's name for the same: its controller, target tracker and compensator.
inline std::expected<std::unique_ptr<OppositionRunState>, std::string> new_opposition_check(OppositionLog& log,
                                                                                           double max_speed_rad_s) {
  return new_opposition_run_state(log, max_speed_rad_s);
}
// Resets the limiter, the controller (to the measured posture) and the compensator, in this order.
std::expected<void, std::string> reset_opposition_to_snapshot(OppositionRunState& run, const JointSnapshot& snapshot);
// The reset, then the controller drives the command path.
std::expected<void, std::string> start_opposition_controller(OppositionRunState& run, const JointSnapshot& snapshot);
// The controller back to idle and the limiter driving again (towards the snapshot's positions when given).
std::expected<void, std::string> reset_controller(OppositionRunState& run, const std::optional<JointSnapshot>& snapshot);
// One cycle: computes and sends one command; the sender's result or the first error.
std::expected<void, std::string> opposition_command_cycle(OppositionRunState& run, const JointSnapshot& snapshot,
                                                          JointCommandSender& sender, double dt);
inline std::expected<void, std::string> run_opposition_step(OppositionRunState& run, const JointSnapshot& snapshot,
                                                            JointCommandSender& sender, double dt) {
  return opposition_command_cycle(run, snapshot, sender, dt);
}

}  // namespace zarn::doctor::opposition
