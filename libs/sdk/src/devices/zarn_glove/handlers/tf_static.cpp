// tf_static: every second, the wrist's two fixed transforms (to the EMF transmitter and to the palm IMU) from the
// hand model, rebuilt when the store's hand model changes.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

constexpr std::string_view kTfStaticHandlerTarget = "zarn_sdk::devices::zarn_glove::handlers::tf_static";
constexpr std::chrono::seconds kPeriod{1};
constexpr float kHalfSqrt2 = 0.70710677f;

struct TfStaticState {
  bool is_right = false;
  std::string emf_tx_frame;
  std::string palm_imu_frame;
  core::schemas::Pose wrist_to_emf;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> failed_generation;
  SdkParamStorePtr store;

  // A new hand model is tried once per generation; a failure keeps the previous transform.
  void reload_if_changed() {
    const std::uint64_t g = store->hand_model_change_counter();
    if (g == generation || failed_generation == g) return;
    auto pose = hand_ik_for_side(*store, is_right);
    if (pose) {
      wrist_to_emf = *pose;
      generation = g;
      failed_generation.reset();
      log::info(kTfStaticHandlerTarget, "tf_static: reloaded hand model for sn={} generation={}", store->serial(), g);
    } else {
      failed_generation = g;
      log::warn(kTfStaticHandlerTarget, "tf_static: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
                store->serial(), g, pose.error().to_string());
    }
  }

  core::schemas::FrameTransforms transforms(std::uint64_t now_us) const {
    const std::string wrist = is_right ? "r_wrist" : "l_wrist";
    const auto& p = wrist_to_emf.position;
    const auto& o = wrist_to_emf.orientation;
    core::schemas::FrameTransforms out;
    out.transforms.push_back({now_us, wrist, emf_tx_frame, p, o});
    const core::schemas::Quaternion_for_float palm =
        is_right ? core::schemas::Quaternion_for_float{kHalfSqrt2, 0, 0, kHalfSqrt2}
                 : core::schemas::Quaternion_for_float{0, kHalfSqrt2, kHalfSqrt2, 0};
    out.transforms.push_back({now_us, wrist, palm_imu_frame, p, palm});
    return out;
  }
};

asio::awaitable<void> tf_static_task(std::shared_ptr<TfStaticState> state, rt::broadcast::Sender<HubMessage> out) {
  rt::Interval interval(kPeriod);
  for (;;) {
    co_await interval.tick();
    state->reload_if_changed();
    if (!out.send(encode_message(state->transforms(rt::utc_now_us())))) co_return;
  }
}

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tf_static_factory(
    rt::broadcast::Receiver<HubMessage> /*upstream: never read, the timer drives the task*/, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  const HandSideValue side = hand_side_input(inputs);
  auto state = std::make_shared<TfStaticState>();
  state->is_right = resolve_hand_side(side).is_right;
  state->emf_tx_frame = emf_tx_frame_for_side(side);
  state->palm_imu_frame = palm_imu_frame_for_side(side);
  state->store = store;
  state->generation = store->hand_model_change_counter();
  auto pose = hand_ik_for_side(*store, state->is_right);
  if (!pose) return std::unexpected(std::move(pose.error()));
  state->wrist_to_emf = *pose;
  inputs.clear();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kTfStaticCapacity);
  rt::spawn(runtime, tf_static_task(std::move(state), std::move(tx)));
  return std::move(rx);
}

}  // namespace zarn::sdk::glove
