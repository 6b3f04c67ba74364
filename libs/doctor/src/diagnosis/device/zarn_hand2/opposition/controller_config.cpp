// The controller's configuration checks and the stall supervisor: no geometry, no model.
#include <fmt/format.h>

#include <cmath>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/controller.hpp"

namespace zarn::doctor::opposition {
namespace {

using Check = std::expected<void, std::string>;

// The isfinite test is there for infinity, which would pass v > 0; NaN fails either way.
Check positive(std::string_view name, double v) {
  if (std::isfinite(v) && v > 0) return {};
  return std::unexpected(fmt::format("{} must be finite and positive", name));
}
Check non_negative(std::string_view name, double v) {
  if (std::isfinite(v) && v >= 0) return {};
  return std::unexpected(fmt::format("{} must be finite and non-negative", name));
}
Check finite(std::string_view name, double v) {
  if (std::isfinite(v)) return {};
  return std::unexpected(fmt::format("{} must be finite", name));
}
// Stops at the first bad element. The message carries the array's name but not the index.
template <class F>
Check each(std::string_view name, const FingerArray& values, F check) {
  for (double v : values) {
    if (auto r = check(name, v); !r) return r;
  }
  return {};
}

}  // namespace

// Takes from preset 1 the same two fields that set_thumb_preset later replaces.
OppositionConfig default_opposition_config() {
  OppositionConfig c;
  c.approach_error_threshold_m = presets::kPreset1.approach_error_threshold_m;
  c.thumb_regularization_scale = presets::kPreset1.thumb_regularization_scale;
  return c;
}

// The whole list is evaluated first, then the first failure in list order is returned, so a
// configuration with several bad values reports one at a time. The normal threshold must be
// negative because opposed pads have a dot product near -1; the alignment minimum is a cosine and
// must be above 0.
Check check_config(const OppositionConfig& c) {
  const Check checks[] = {
      positive("alpha", c.alpha),
      positive("max_command_speed_rad_s", c.max_command_speed_rad_s),
      positive("position_weight", c.position_weight),
      non_negative("regularization_weight", c.regularization_weight),
      positive("finger_pip_regularization_scale", c.finger_pip_regularization_scale),
      positive("thumb_regularization_scale", c.thumb_regularization_scale),
      positive("thumb_mcp_regularization_scale", c.thumb_mcp_regularization_scale),
      non_negative("normal_opposition_weight", c.normal_opposition_weight),
      each("approach_error_threshold_m", c.approach_error_threshold_m, non_negative),
      non_negative("approach_settle_time_s", c.approach_settle_time_s),
      std::isfinite(c.approach_normal_dot_threshold) && c.approach_normal_dot_threshold >= -1 &&
              c.approach_normal_dot_threshold < 0
          ? Check{}
          : std::unexpected(std::string("approach_normal_dot_threshold must be finite and in [-1, 0)")),
      std::isfinite(c.compression_axis_alignment_min) && c.compression_axis_alignment_min > 0 &&
              c.compression_axis_alignment_min <= 1
          ? Check{}
          : std::unexpected(std::string("compression_axis_alignment_min must be finite and in (0, 1]")),
      positive("reference_lead_limit_rad", c.reference_lead_limit_rad),
      non_negative("contact_max_travel_rad", c.contact_max_travel_rad),
      non_negative("contact_settle_time_s", c.contact_settle_time_s),
      positive("contact_max_error_m", c.contact_max_error_m),
      non_negative("internal_force_n", c.internal_force_n),
      positive("pressing_axis_filter_time_s", c.pressing_axis_filter_time_s),
      positive("tangential_position_gain", c.tangential_position_gain),
      non_negative("posture_position_gain", c.posture_position_gain),
      positive("pressing_position_offset_limit_rad", c.pressing_position_offset_limit_rad),
      positive("task_pseudoinverse_rcond", c.task_pseudoinverse_rcond),
      each("task_point_depth_m", c.task_point_depth_m, non_negative),
      each("task_point_longitudinal_m", c.task_point_longitudinal_m, finite),
      each("task_point_lateral_m", c.task_point_lateral_m, finite),
      non_negative("park_abduction_rad", c.park_abduction_rad),
  };
  for (const Check& check : checks) {
    if (!check) return check;
  }
  return {};
}

// Decides and returns events, which the caller has to carry out; the controller isn't touched. For
// a finger entering stage 2 at time t, the first force is requested at t, the second at t + 1 s,
// the third at t + 2 s, and at t + 3 s zero force and parking.
std::vector<SupervisorEvent> supervise_stall(StallSupervisor& sup, const OppositionStatus& status,
                                             std::chrono::steady_clock::time_point now) {
  using Kind = SupervisorEvent::Kind;
  if (!sup.enabled) return {};
  switch (status.state) {
    // Repeated on each call for as long as the status stays Ready.
    case OppositionState::Ready: return {{std::nullopt, Kind::StartFirstFinger}};
    case OppositionState::Done: sup = StallSupervisor{}; return {{std::nullopt, Kind::Finish}};
    case OppositionState::Opposing: break;
    default: return {};
  }
  // Stage 1 has no time limit here: the supervisor waits until the controller itself enters stage
  // 2.
  if (status.stage != OppositionStage::InternalForce || !status.active_finger) return {};
  // A finger not yet tracked starts the escalation at its lowest index; an empty tracked_finger
  // counts as different too.
  if (sup.tracked_finger != status.active_finger) {
    sup.tracked_finger = status.active_finger;
    sup.escalating = true;
    sup.escalation_index = 0;
    sup.deadline = now + std::chrono::seconds(1);
    return {{kStageForces[0], Kind::SetInternalForce}};
  }
  if (sup.deadline && now < *sup.deadline) return {};
  // Index 2 is the last force, so kStageForces needs at least three entries.
  if (sup.escalation_index < 2) {
    ++sup.escalation_index;
    sup.deadline = now + std::chrono::seconds(1);
    return {{kStageForces[sup.escalation_index], Kind::SetInternalForce}};
  }
  // Forgetting the finger makes the next stage 2 start from the first force again. This also holds
  // for the same finger if it is still in stage 2 at the next call.
  sup.tracked_finger.reset();
  sup.escalating = false;
  sup.escalation_index = 0;
  sup.deadline.reset();
  // The force is zeroed before parking because begin_parking leaves the configured force as it is,
  // and the next finger would otherwise inherit it.
  return {{0.0, Kind::SetInternalForce}, {std::nullopt, Kind::ParkFinger}};
}

}  // namespace zarn::doctor::opposition
