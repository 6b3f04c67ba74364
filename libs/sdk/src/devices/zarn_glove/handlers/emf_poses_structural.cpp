// emf_poses_structural: the emf_poses stream with each finger's position moved from its coil centre to the
// structural origin that the device's spatial calibration gives.
#include <cmath>

#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;
using core::schemas::EmfSpatialRuntime;

constexpr std::string_view kEmfPosesStructuralTarget = "zarn_sdk::devices::zarn_glove::handlers::emf_poses_structural";

// Filled once by the factory and only read afterwards. An empty runtime marks a finger for which
// the calibration has no channel.
struct StructuralState {
  bool is_right = false;
  std::array<std::optional<EmfSpatialRuntime>, kEmfFingers> runtimes;

  // Works on its own copy and keeps the number and order of the poses, so index k is still the
  // same finger downstream.
  EmfPoseArray compute(EmfPoseArray poses) const {
    for (std::size_t k = 0; k < std::min(kEmfFingers, poses.poses.size()); ++k) {
      auto& pose = poses.poses[k];
      // A skipped pose is passed on unchanged, so its position is still the coil centre.
      if (!runtimes[k] || !emf_pose_valid(pose)) continue;
      const auto d = structural_offset(*runtimes[k], pose.pose.orientation, is_right);
      // Only the position moves. The offset depends on the orientation, so it is worked out anew
      // for each pose.
      for (int i = 0; i < 3; ++i) pose.pose.position[i] += d[i];
    }
    return poses;
  }
};

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> emf_poses_structural_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  const SpatialCalibStatus spatial = check_spatial_calibration(inputs);
  // Without a usable calibration the stream does not start at all, whereas emf_poses falls back to
  // its gain path in the same case.
  if (!spatial.usable()) {
    return std::unexpected(SdkError::dependency_not_met(
        "emf_poses_structural", fmt::format("emf_spatial_calib_data ({})", spatial.to_string())));
  }
  auto state = std::make_shared<StructuralState>();
  state->is_right = resolve_hand_side(hand_side_input(inputs)).is_right;
  std::size_t with_runtime = 0;
  // Channels are matched by rx_id and not by their place in the list. The first match wins, and a
  // later channel with the same rx_id is ignored.
  for (std::size_t k = 0; k < kEmfFingers; ++k) {
    for (const auto& ch : spatial.data->channels) {
      if (ch.rx_id == k) {
        state->runtimes[k] = ch.runtime;
        ++with_runtime;
        break;
      }
    }
  }
  log::info(kEmfPosesStructuralTarget, "emf_poses_structural: structural-origin poses on {}/{} fingers (model_id={})", with_runtime,
            kEmfFingers, spatial.model_id);
  HandlerLoop loop{.target = kEmfPosesStructuralTarget,
                   .lagged_text = "emf_poses_structural handler lagged {} messages",
                   .closed_text = "emf_poses_structural handler: source closed",
                   .serial = store->serial(),
                   .lag_topic = "emf_poses_structural",
                   .report_lag = false};
  auto step = [state](const std::vector<std::uint8_t>& bytes) -> std::optional<HubMessage> {
    auto in = core::deserialize_postcard<EmfPoseArray>(bytes);
    if (!in) {
      log::warn(kEmfPosesStructuralTarget, "emf_poses_structural: failed to deserialize EmfPoseArray: {}", core::to_string(in.error()));
      return std::nullopt;
    }
    return encode_message(state->compute(std::move(*in)));
  };
  // The state holds its own copies by now, so the encoded dependency values can be dropped before
  // the loop starts.
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
