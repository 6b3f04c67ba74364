#pragma once
// The snapshot of one ZH2 hand for `logs dump` and the support bundle: every read in a fixed order, a failed one
// recorded as a CollectFailure beside its default value, so that the collection itself fails only for a device
// that is no ZH2.

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/logs/dump/snapshot.hpp"
#include "error/error.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli::logs {

// One collection of a "joint_diagnostics" frame within the time given: the frame, none when the stream ended
// without one, or the error's text.
using JointDiagnosticsCollector = std::function<std::expected<std::optional<core::schemas::JointDiagnosticsFrame>,
                                                              std::string>(const sdk::Device&,
                                                                           std::chrono::milliseconds)>;
// The SDK's subscription; its time-out reads "timed out after {}ms collecting 1 frame(s) from 'joint_diagnostics'".
JointDiagnosticsCollector subscribe_joint_diagnostics();

struct SnapshotOptions {
  JointDiagnosticsCollector collect_joint_diagnostics = subscribe_joint_diagnostics();
  // First attempt and retries together.
  std::chrono::milliseconds joint_diagnostics_deadline{3000};
};

// "dump is not supported for this device" for any device but a ZH2.
std::expected<ZarnHand2Snapshot, Error> collect_hand2_snapshot(const sdk::Device& device,
                                                               const SnapshotOptions& options = {});

// How long one polling step waits: the time left, at most 500 ms; none when no time is left.
std::optional<std::chrono::nanoseconds> dump_poll_wait(std::chrono::nanoseconds remaining);

// The fingertip sensor model of each finger whose bit is set in the mask (thumb first); a failed query is
// recorded as "identity.tactile_models.<finger>" and leaves the finger empty.
std::array<std::optional<std::string>, 5> read_tactile_identities(const sdk::Device& device, std::uint8_t mask,
                                                                  std::vector<CollectFailure>& failures);

void record_collect_failure(std::vector<CollectFailure>& failures, std::string field, std::string_view error);

}  // namespace zarn::cli::logs
