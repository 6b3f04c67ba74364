// The joint_states and joint_diagnostics handlers of the ZH2 hand.
#include "devices/zarn_hand_2/handlers.hpp"

#include <memory>
#include <vector>

#include "devices/handler_loop.hpp"
#include "devices/zarn_hand_2/fault_log.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"

namespace zarn::sdk::zh2 {
namespace {

using core::schemas::JointDiagnosticsEntry;
using core::schemas::JointDiagnosticsFrame;
using core::schemas::JointStateEntry;
using core::schemas::JointStateFrame;
using core::schemas::RealtimeStreamFrame;

// A missing store yields an empty serial instead of a null access.
std::string serial_of(const SdkParamStorePtr& store) { return store ? store->serial() : std::string(); }

// Chooses the loop's settings by resource name; a name other than "joint_states" gets the
// diagnostics text. The serial and topic are owned by the returned value, while the texts are only
// referred to.
glove::HandlerLoop loop_for(std::string_view resource, std::string serial) {
  // The texts are fixed per resource; string literals keep them alive for the task's whole life.
  const bool states = resource == "joint_states";
  return glove::HandlerLoop{.target = kHandlersTarget,
                            .lagged_text = states ? "joint_states: lagged {} messages"
                                                  : "joint_diagnostics: lagged {} messages",
                            .closed_text = {},
                            .serial = std::move(serial),
                            .lag_topic = std::string(resource),
                            .log_close = false};
}

// Keeps the header and the order of the entries, and takes over only the node id, position,
// velocity and effort of each. The count is taken from the list built here, not from the incoming
// frame.
JointStateFrame joint_state_frame(const RealtimeStreamFrame& in) {
  JointStateFrame out;
  out.header = in.header;
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) {
    out.joints.push_back(JointStateEntry{e.nid, e.pos_rad_jnt_fb, e.vel_rad_s_jnt_fb, e.effort});
  }
  out.num_joints = static_cast<std::uint8_t>(out.joints.size());
  return out;
}

// Joins two sources: electrical values come from the stream frame, response rates and timeouts
// from the link snapshot, looked up by node id. The entries and the summary use the same snapshot,
// so they describe the same poll.
JointDiagnosticsFrame joint_diagnostics_frame(const RealtimeStreamFrame& in, const CommDiagSnapshot& snapshot) {
  JointDiagnosticsFrame out;
  out.joints.reserve(in.joints.size());
  for (const auto& e : in.joints) {
    const auto [rate, timeouts] = node_comm_stats(snapshot, e.nid);
    out.joints.push_back(JointDiagnosticsEntry{e.nid, e.status_word, e.current, e.vbus_v_fb, e.mcu_temp_c_fb,
                                               e.error_code_current, rate, timeouts});
  }
  out.header = in.header;
  out.num_joints = static_cast<std::uint8_t>(out.joints.size());
  // The system clock is needed here because the age is computed against the snapshot's last
  // success, which is a system clock time.
  out.comm = build_comm_summary(snapshot, std::chrono::system_clock::now());
  return out;
}

// What the diagnostics task carries from a frame it built to the fault log once the frame went out.
struct FaultFeed {
  // Overwritten with each frame built, whereas the state next to it lasts as long as the task, so
  // that faults are compared across frames.
  std::vector<JointDiagnosticsEntry> sent;
  JointFaultState state;
};

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> joint_states_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs, rt::RuntimeHandle runtime) {
  // The step holds no state: each decoded frame yields exactly one output frame.
  auto step = glove::typed_step<RealtimeStreamFrame>(kHandlersTarget,
                                                     "joint_states: deserialize RealtimeStreamFrame failed: {}",
                                                     [](const RealtimeStreamFrame& in) {
                                                       return std::optional(joint_state_frame(in));
                                                     });
  return glove::start_handler_loop(runtime, std::move(upstream), kHandlerCapacity, std::move(step),
                                   loop_for("joint_states", serial_of(store)));
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> joint_diagnostics_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs, rt::RuntimeHandle runtime) {
  std::string serial = serial_of(store);
  // Read per frame from the poll's slot (keyed by serial number): none until its first poll.
  auto feed = std::make_shared<FaultFeed>();
  // The step and the after_send hook are separate callables, so they share the feed through a
  // shared_ptr; it lives until both are gone. Each factory call makes its own feed, so two tasks
  // do not mix their fault states.
  auto step = glove::typed_step<RealtimeStreamFrame>(
      kHandlersTarget, "joint_diagnostics: deserialize RealtimeStreamFrame failed: {}",
      [serial, feed](const RealtimeStreamFrame& in) {
        // Before the first poll an empty snapshot stands in, so the electrical values and error
        // codes are published without waiting for link statistics.
        auto frame = joint_diagnostics_frame(in, comm_diag_snapshot(serial).value_or(CommDiagSnapshot{}));
        // Must be copied before the next line moves the frame away; the hook would otherwise have
        // no entries to log.
        feed->sent = frame.joints;
        return std::optional(std::move(frame));
      });
  auto loop = loop_for("joint_diagnostics", serial);
  // Logging waits in this hook rather than in the step, so the fault log follows frames that went
  // out. It reads the entries the step left in the feed.
  loop.after_send = [serial, feed] { log_joint_faults(serial, feed->sent, feed->state); };
  return glove::start_handler_loop(runtime, std::move(upstream), kHandlerCapacity, std::move(step), std::move(loop));
}

// A caller must test the result before calling it, since a key of another device yields an empty
// function.
VirtualHandlerFactory zh2_handler_factory(VirtualHandler handler) {
  switch (handler) {
    case VirtualHandler::Zh2JointStates: return joint_states_factory;
    case VirtualHandler::Zh2JointDiagnostics: return joint_diagnostics_factory;
    default: return {};
  }
}

}  // namespace zarn::sdk::zh2
