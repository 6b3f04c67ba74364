// tf: one transform per fused palm sample, from "waist" to the wrist frame, built from the palm's orientation and
// the configurable waist-to-wrist offset.
#include <numbers>

#include "algorithms/rotation.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::glove {
namespace {

constexpr std::string_view kTfHandlerTarget = "zarn_sdk::devices::zarn_glove::handlers::tf";
constexpr std::string_view kOffsetPosition = "visualization.waist_to_wrist_offset.position";
constexpr std::string_view kOffsetRpy = "visualization.waist_to_wrist_offset.rpy";

using TfTriple = std::array<float, 3>;
using Quat = algorithms::QuatWxyz<float>;
using algorithms::quat_from_rpy;
using algorithms::quat_mul;

// The parameter when it reads as exactly three numbers, else the default.
TfTriple three_numbers_or(const SdkParamStore& store, std::string_view key, const TfTriple& fallback) {
  auto v = store.get(key);
  // a points into the value held by v, so v must stay in scope while the elements are read.
  const auto* a = v ? v->get_if<ParamArray>() : nullptr;
  if (a == nullptr || a->size() != 3) return fallback;
  TfTriple out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = (*a)[i].as_number();
    // All or nothing: one element that is not a number discards those already read, so a result
    // never mixes stored and default components.
    if (!n) return fallback;
    out[i] = static_cast<float>(*n);
  }
  return out;
}

// Side and frame name are fixed when the handler is created, but the offset is read from the store
// for each sample, so a changed parameter takes effect with the next sample.
struct TfState {
  std::string wrist_frame;
  bool is_right = false;
  SdkParamStorePtr store;

  core::schemas::FrameTransforms compute(const core::schemas::ImuData& s) const {
    const auto& o = s.orientation;
    const Quat q_imu{static_cast<float>(o.w), static_cast<float>(o.x), static_cast<float>(o.y),
                         static_cast<float>(o.z)};
    // The angles are split out so that a left hand can have roll and pitch negated while yaw
    // stays: 10, 20, 30 degrees become -10, -20, 30. A right hand keeps its angles.
    auto [roll, pitch, yaw] = algorithms::quat_to_rpy(q_imu);
    if (!is_right) {
      roll = -roll;
      pitch = -pitch;
    }
    const Quat q_m = quat_from_rpy(roll, pitch, yaw);
    const float quarter = std::numbers::pi_v<float> / 2;
    // A quarter turn about the roll axis, in radians, of opposite sign for the two hands: -90
    // degrees for the right, +90 for the left.
    const Quat q_axis = quat_from_rpy(is_right ? -quarter : quarter, 0.0f, 0.0f);
    // The default positions mirror each other: only the sign of y differs between the hands.
    const TfTriple position =
        three_numbers_or(*store, kOffsetPosition, is_right ? TfTriple{0.1f, -0.15f, 0.05f} : TfTriple{0.1f, 0.15f, 0.05f});
    // This parameter is in degrees, unlike the radians used above, and goes through
    // quat_from_rpy_deg for that reason.
    const TfTriple rpy = three_numbers_or(*store, kOffsetRpy, is_right ? TfTriple{0, 0, 90} : TfTriple{0, 0, -90});
    // Quaternion products do not commute, so the sequence offset, palm, axis turn must stay as it
    // is; swapping two factors gives another orientation.
    const Quat q = quat_mul(algorithms::quat_from_rpy_deg(rpy[0], rpy[1], rpy[2]), quat_mul(q_m, q_axis));

    core::schemas::FrameTransform t;
    t.timestamp_us = s.header.timestamp_us;
    t.parent_frame_id = "waist";
    t.child_frame_id = wrist_frame;
    t.translation = position;
    // Quat keeps w first while the transform takes x, y, z, w. The identity {1, 0, 0, 0} thus goes
    // out as {0, 0, 0, 1}; copying it straight across would give a half turn.
    t.rotation = {q[1], q[2], q[3], q[0]};
    return {{std::move(t)}};
  }
};

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tf_factory(rt::broadcast::Receiver<HubMessage> upstream,
                                                                        SdkParamStorePtr store, VirtualInputs inputs,
                                                                        rt::RuntimeHandle runtime) {
  // The side has to be read before inputs is cleared further down; the parent frame, offset
  // defaults and signs in compute all follow from it or from fixed values.
  const HandSideValue side = hand_side_input(inputs);
  auto state = std::make_shared<TfState>();
  state->is_right = resolve_hand_side(side).is_right;
  state->wrist_frame = wrist_frame_for_side(side);
  state->store = store;
  HandlerLoop loop{.target = kTfHandlerTarget,
                   .lagged_text = "tf handler: lagged {} messages",
                   .closed_text = "tf handler: source closed",
                   .serial = store->serial(),
                   .lag_topic = "tf"};
  auto step = typed_step<core::schemas::ImuData>(kTfHandlerTarget, "tf handler: deserialize error: {}",
                                                 [state](const core::schemas::ImuData& s) {
                                                   return std::optional(state->compute(s));
                                                 });
  // Everything needed from the inputs is in state by now.
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
