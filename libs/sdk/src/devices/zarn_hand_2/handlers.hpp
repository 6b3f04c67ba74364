#pragma once
// The ZH2 hand's two virtual streams, split out of its combined `realtime_stream`: `joint_states` (positions,
// velocities, efforts) and `joint_diagnostics` (the electrical side of each joint, with a summary of the hand
// link's health). Both run the glove handlers' common loop on the hub's runtime; both key everything by the
// device's serial number.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/hand/zh2_joints.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::zh2 {

inline constexpr std::string_view kHandlersTarget = "zarn_sdk::devices::zarn_hand_2::handlers";
inline constexpr std::size_t kHandlerCapacity = 256;

// "thumb_S1" ... "pinky_S4" for joint indexes 0 to 19.
std::string zh2_joint_label(std::size_t joint);

// The response rate and timeout total of a node in the snapshot's diagnostics; (0, 0) for node 0, nodes above
// 25 and a snapshot that has never read any.
std::pair<std::uint8_t, std::uint32_t> node_comm_stats(const CommDiagSnapshot& snapshot, std::uint16_t node);

// The link summary a joint_diagnostics frame carries, from one snapshot at `now`. age_ms is 65535 while the
// diagnostics were never read (or were read "later" than now), else the milliseconds since, capped at 65534;
// counters saturate to their field's width.
core::schemas::Hand2CommSummary build_comm_summary(const CommDiagSnapshot& snapshot,
                                                   std::chrono::system_clock::time_point now);

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> joint_states_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);
std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> joint_diagnostics_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

// The factory of a ZH2 handler key; empty for every other key.
VirtualHandlerFactory zh2_handler_factory(VirtualHandler handler);

}  // namespace zarn::sdk::zh2
