#pragma once
// The opposition controller: brings the thumb in turn to the index, middle, ring and little finger. For each
// finger it drives both digits to a preparation posture, closes the gap between their task points (stage 1,
// approach), presses them together along a pressing axis (stage 2, internal force) and parks the finger. Every
// step turns the measured joint state into targets for the 20 joints. No I/O: progress lines go to the shared
// log, appended after the controller's lock is released.

#include <chrono>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/contract.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/joint_snapshot.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/opposition_log.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/presets.hpp"
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

namespace zarn::doctor::opposition {

using FingerArray = std::array<double, kFingers>;

struct OppositionConfig {
  double alpha = 0.4;
  double max_command_speed_rad_s = 1.2;
  double position_weight = 1.0;
  double regularization_weight = 0.0003;
  double finger_pip_regularization_scale = 13.0;
  double thumb_regularization_scale = 1.0;
  double thumb_mcp_regularization_scale = 1.0;
  double normal_opposition_weight = 0.0;
  FingerArray approach_error_threshold_m{};
  double approach_settle_time_s = 0.05;
  double approach_normal_dot_threshold = -0.05;
  double compression_axis_alignment_min = 0.2;
  double reference_lead_limit_rad = 0.3;
  double contact_max_travel_rad = 0.05;
  double contact_settle_time_s = 0.2;
  double contact_max_error_m = 0.012;
  double internal_force_n = 2.0;
  double pressing_axis_filter_time_s = 0.1;
  double tangential_position_gain = 3.0;
  double posture_position_gain = 0.5;
  double pressing_position_offset_limit_rad = 0.25;
  double task_pseudoinverse_rcond = 0.00001;
  FingerArray task_point_depth_m{0.0004, 0.0004, 0.0004, 0.0004, 0.0004};
  FingerArray task_point_lateral_m{0.0045, 0.01, 0.01, 0.01, 0.01};
  FingerArray task_point_longitudinal_m{0.0, 0.0015, 0.0015, 0.0015, 0.001};
  double park_abduction_rad = 0.28;
  bool task_frame_mode = false;
  bool internal_force_command = true;
};

// The defaults, thresholds and thumb scale from preset 1.
OppositionConfig default_opposition_config();
// The first failing check's message.
std::expected<void, std::string> check_config(const OppositionConfig& config);

enum class OppositionState : std::uint8_t { Idle = 0, Initializing, Ready, Preparing, Opposing, Parking, Done };
enum class OppositionStage : std::uint8_t { None = 0, Approach = 1, InternalForce = 2 };

struct OppositionStatus {
  std::optional<std::size_t> active_finger;
  double phase_time_s = 0;
  double alpha = 0;
  double approach_threshold_m = 0;
  double internal_force_n = 0;
  double max_stage1_velocity = 0;
  double contact_timer_s = 0;
  bool lead_limited = false;
  bool task_frame_mode = false;
  OppositionStage stage = OppositionStage::None;
  OppositionState state = OppositionState::Idle;
  double approach_timer_s = 0;
  double distance_m = 0;
  double normal_dot = 0;
  double axis_alignment = 0;
  double max_command_change = 0;
};

// The controller's internal state of one cycle, for a recorder.
struct OppositionSnapshot {
  OppositionStatus status;
  bool contact = false;
  std::optional<Vec3> pressing_axis;
  double axis_alignment = 0;
  Vec3 stage2_relative_position = Vec3::Zero();
  JointVector command = JointVector::Zero();
};

struct StallSupervisor {
  bool enabled = false;
  std::optional<std::size_t> tracked_finger;
  bool escalating = false;
  std::uint8_t escalation_index = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct SupervisorEvent {
  enum class Kind : std::uint8_t { StartFirstFinger = 0, SetInternalForce = 1, ParkFinger = 2, Finish = 3 };
  std::optional<double> force;
  Kind kind = Kind::StartFirstFinger;
  friend bool operator==(const SupervisorEvent&, const SupervisorEvent&) = default;
};

std::vector<SupervisorEvent> supervise_stall(StallSupervisor& supervisor, const OppositionStatus& status,
                                             std::chrono::steady_clock::time_point now);

// One step's result: the targets and whether a target finger is active (its task joints then pass through).
struct ControllerStep {
  JointTargets targets;
  bool finger_active = false;
  std::optional<std::size_t> active_finger;
};

class OppositionController {
 public:
  // The log outlives the controller. Fails with the first failing check of the configuration.
  static std::expected<std::unique_ptr<OppositionController>, std::string> create(OppositionLog& log,
                                                                                  OppositionConfig config);

  std::expected<void, std::string> set_thumb_preset(int number);
  std::expected<void, std::string> set_internal_force(double force_n);
  std::expected<void, std::string> begin_initialization(const JointSnapshot& joints);
  std::expected<void, std::string> start_first_finger();
  std::expected<void, std::string> begin_parking(const JointSnapshot& joints);
  void reset_controller();
  std::expected<void, std::string> sync_to_measured(const JointSnapshot& joints);
  OppositionSnapshot controller_snapshot() const;
  OppositionStatus controller_status() const;
  std::expected<ControllerStep, std::string> opposition_controller_step(const JointSnapshot& joints, double dt);
  // The public observation of the current cycle (its sample is the item's to fill).
  OppositionObservation make_public_observation() const;
  int preset_number() const;
  OppositionConfig config() const;

 private:
  OppositionController(OppositionLog& log, OppositionConfig config) : log_(&log), config_(std::move(config)) {}
  struct Frame;
  using Line = std::optional<std::string>;
  void emit(Line line);
  std::expected<void, std::string> ensure_model(HandSide side);
  OppositionStatus status_locked() const;
  // Moves the command towards the target at the command speed; with a lead reference, the active finger's task
  // joints stay within the lead limit of it.
  JointTargets advance_command(const JointVector& target, double dt, const JointVector* lead_reference,
                               const JointVector& efforts, bool* reached);
  Line begin_preparing();
  void reset_finger_values();
  void restart_initializing(const JointSnapshot& joints);
  Line advance_finger();
  Frame task_frame(std::size_t finger) const;
  Line opposing_step(const JointSnapshot& joints, double dt, JointTargets& out);

  mutable std::mutex mutex_;
  OppositionLog* log_;
  OppositionConfig config_;
  std::optional<OppositionModelState> model_;
  std::optional<HandSide> model_side_;
  TaskFrames frames_{};
  std::array<double, 4> park_directions_{1, 1, 1, 1};  // by target finger - 1: abduction sign towards the thumb
  ThumbPreset preset_ = presets::kPreset1;
  int preset_number_ = 1;
  OppositionState state_ = OppositionState::Idle;
  std::optional<std::size_t> active_finger_;
  OppositionStage stage_ = OppositionStage::None;
  double phase_time_ = 0;
  JointVector command_ = JointVector::Zero();
  JointVector initial_ = JointVector::Zero();
  JointVector preparation_ = JointVector::Zero();
  JointVector opposition_reference_ = JointVector::Zero();
  JointVector park_ = JointVector::Zero();
  Vec3 thumb_point_ = Vec3::Zero();
  Vec3 finger_point_ = Vec3::Zero();
  double distance_ = 0;
  double normal_dot_ = 0;
  double approach_timer_ = 0;
  double contact_timer_ = 0;
  bool contact_ = false;
  JointVector contact_reference_ = JointVector::Zero();
  bool lead_limited_ = false;
  std::optional<Vec3> pressing_axis_;
  double alignment_ = 0;
  int task_frame_mode_ = 0;
  Vec3 stage2_offset_ = Vec3::Zero();
  JointVector stage2_posture_ = JointVector::Zero();
  ApproachMetrics entry_metrics_{};
  std::optional<JointValues> expected_direction_;
  double max_stage1_velocity_ = 0;
  double max_command_change_ = 0;
};

}  // namespace zarn::doctor::opposition
