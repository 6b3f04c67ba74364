// hand_skeleton: the 21 named joint frames of the device's latest FK snapshot, one record per hand_joint_angles
// message, each joint with its finger's confidence (the wrist with their mean).
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/snapshot_trigger.hpp"

namespace zarn::sdk::glove {
namespace {

constexpr std::string_view kHandSkeletonTarget = "zarn_sdk::devices::zarn_glove::handlers::hand_skeleton";

// Relies on the order of the snapshot's joints: the wrist at 0, then four joints per finger in the
// order of finger_confidence.
core::schemas::HandSkeleton skeleton_of(const algorithms::FkSnapshot& snap, const std::string& wrist) {
  core::schemas::HandSkeleton out;
  // The sequence number and time are the snapshot's own, so the record is dated by the solve its
  // poses come from, not by the message that triggered it.
  out.header.seq = snap.seq;
  out.header.timestamp_us = snap.timestamp_us;
  out.header.frame_id = wrist;
  double mean = 0;
  for (double c : snap.finger_confidence) mean += c;
  mean /= 5;
  out.joints.reserve(snap.joint_frames.size());
  for (std::size_t i = 0; i < snap.joint_frames.size(); ++i) {
    const auto& f = snap.joint_frames[i];
    // Joint 4 gives (4 - 1) / 4 = 0, the first finger; joint 5 gives 1 and joint 20 gives 4. The
    // bound at 20 keeps the index within the five fingers, and a joint beyond it gets 0.
    const double c = i == 0 ? mean : (i <= 20 ? snap.finger_confidence[(i - 1) / 4] : 0.0);
    out.joints.push_back({f.name, f.pose, static_cast<float>(c)});
  }
  return out;
}

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> hand_skeleton_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  const std::string wrist = snapshot_wrist_frame(resolve_hand_side(hand_side_input(inputs)).is_right);
  // The share is found by serial number, the same key under which the hand_joint_angles handler
  // publishes its snapshots.
  auto trigger = std::make_shared<SnapshotTrigger>(kHandSkeletonTarget, "hand_skeleton", store->serial(),
                                                   algorithms::fk_snapshot_share_for(store->serial()));
  HandlerLoop loop = trigger->loop();
  auto step = [trigger, wrist](const std::vector<std::uint8_t>& angles) -> std::optional<HubMessage> {
    auto snap = trigger->next(angles);
    // The message only prompts the lookup; without a snapshot to use, nothing is sent for it.
    if (!snap) return std::nullopt;
    return encode_message(skeleton_of(*snap, wrist));
  };
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
