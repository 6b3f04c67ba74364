// tip_poses: the five fingertip poses of the device's latest FK snapshot, one record per hand_joint_angles
// message, numbered by this subscription from 1.
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/snapshot_trigger.hpp"

namespace zarn::sdk::glove {
namespace {

constexpr std::string_view kTipPosesTarget = "zarn_sdk::devices::zarn_glove::handlers::tip_poses";

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tip_poses_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  // The side comes from the inputs, so this has to run before they are cleared.
  const std::string wrist = snapshot_wrist_frame(resolve_hand_side(hand_side_input(inputs)).is_right);
  auto trigger = std::make_shared<SnapshotTrigger>(kTipPosesTarget, "tip_poses", store->serial(),
                                                   algorithms::fk_snapshot_share_for(store->serial()));
  HandlerLoop loop = trigger->loop();
  // The count lives behind a shared pointer, so copies of the step function continue one
  // numbering, and the lambda can advance it without being mutable.
  auto emitted = std::make_shared<std::uint32_t>(0);
  auto step = [trigger, wrist, emitted](const std::vector<std::uint8_t>& angles) -> std::optional<HubMessage> {
    auto snap = trigger->next(angles);
    // Returns before the counter moves, so a message that yields no snapshot leaves no gap in the
    // sequence numbers.
    if (!snap) return std::nullopt;
    core::schemas::FingertipPoses out;
    out.header.seq = ++*emitted;
    // The time is the snapshot's own, not that of the joint angles message that triggered the
    // record.
    out.header.timestamp_us = snap->timestamp_us;
    out.header.frame_id = wrist;
    for (std::size_t i = 0; i < snap->tip_poses.size(); ++i) {
      // Confidences are read for the first five tips only; a pose beyond them would be sent with
      // confidence 0 instead of an index out of range.
      const double c = i < 5 ? snap->finger_confidence[i] : 0.0;
      out.poses.push_back({snap->tip_poses[i], static_cast<float>(c)});
    }
    return encode_message(out);
  };
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
