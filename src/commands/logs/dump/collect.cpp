// collect_hand2_snapshot: the reads in the order the snapshot lists its failures.
#include "commands/logs/dump/collect.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "format/format.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/device/schema_access.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sdk/subscription/collect_frames.hpp"

namespace zarn::cli::logs {
namespace {

using namespace std::chrono_literals;
using core::schemas::JointDiagnosticsFrame;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJointDiagnostics = "joint_diagnostics";
// The age a frame reports while its communication summary, which includes the tactile online mask,
// holds no sample.
constexpr std::uint16_t kNeverSampled = 0xFFFF;
// Retries on top of the first attempt, so at most five collections. Their waits of up to 500 ms
// add up to 2000 ms, within the default deadline of 3000 ms.
constexpr int kRetries = 4;

// A schema value read by GET, in its schema JSON.
template <class T>
std::expected<core::json::Value, sdk::SdkError> get_schema_json(const sdk::Device& device, std::string_view path) {
  // The value carries the schema operations of T, so one untyped read and one JSON conversion
  // serve every schema type.
  core::schemas::SchemaValue value(core::schemas::schema_ops_of<T>());
  if (auto ok = sdk::device_get_into(device, path, value.ops(), value.get()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return value.to_json_value();
}

// The frame to use, after retrying while the hand's communication summary was never sampled.
std::optional<JointDiagnosticsFrame> joint_diagnostics(const sdk::Device& device, const SnapshotOptions& options,
                                                       std::vector<CollectFailure>& failures) {
  // One deadline covers all attempts: a slow first collection leaves less time for the retries.
  const auto deadline = Clock::now() + options.joint_diagnostics_deadline;
  const auto left = [&] {
    // Clamped at zero because the deadline may already have passed, and a negative time-out must
    // not reach the collector.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
  };
  auto first = options.collect_joint_diagnostics(device, left());
  // Only a failed first attempt gives up the joint values altogether; a failed retry below keeps
  // the earlier frame.
  if (!first) {
    record_collect_failure(failures, "joint_diagnostics", first.error());
    return std::nullopt;
  }
  std::optional<JointDiagnosticsFrame> frame = std::move(*first);
  // An empty optional from the first attempt skips the loop and is returned as it is, with no
  // failure recorded.
  for (int retry = 0; retry < kRetries && frame && frame->comm.age_ms == kNeverSampled; ++retry) {
    const auto wait = dump_poll_wait(deadline - Clock::now());
    if (!wait) break;
    std::this_thread::sleep_for(*wait);
    auto next = options.collect_joint_diagnostics(device, left());
    if (!next) {
      // The failure is recorded although a frame is still returned, so a snapshot can hold joint
      // values and a "joint_diagnostics" entry together.
      record_collect_failure(failures, "joint_diagnostics", next.error());
      break;
    }
    if (!*next) break;  // the frame in hand still holds real joint values
    frame = std::move(*next);
  }
  // Reached with a frame whose joints are usable but whose mask is not, hence an entry under the
  // tactile models and not under the joints.
  if (frame && frame->comm.age_ms == kNeverSampled) {
    record_collect_failure(failures, "identity.tactile_models",
                           "tactile online mask unavailable (comm snapshot never sampled; age_ms == 0xFFFF)");
  }
  return frame;
}

// Each joint adds one entry to all four lists, so they have equal length and the same joint order.
void fill_joints(ZarnHand2Snapshot& s, const JointDiagnosticsFrame& frame) {
  for (const auto& j : frame.joints) {
    s.fault.error_codes.push_back({j.nid, j.error_code_current});
    s.fault.running_state.push_back({j.nid, j.status_word});
    s.conditions.bus_voltage.push_back({j.nid, j.vbus_v_fb});
    s.conditions.chip_temperature.push_back({j.nid, j.mcu_temp_c_fb});
  }
  s.fault.online.joints_online = frame.joints.size();
  s.fault.online.tactile_online_mask = frame.comm.tactile_online_mask;
}

// Must run after fill_joints, because the mask stored there decides which fingers are queried;
// with no frame the mask is 0 and no finger is asked.
void fill_identity(const sdk::Device& device, ZarnHand2Snapshot& s) {
  Identity& id = s.identity;
  id.sn = s.sn;
  const auto& info = device.client_device()->device_info();
  if (info) {
    id.firmware_version = info->firmware_version;
    if (info->data_port != 0) id.data_port = info->data_port;  // a hand that speaks Zenoh has none
    id.ip = info->ip;
  }
  // Fallback for an address the client does not know. A failed read here leaves it null without a
  // failure entry.
  if (!id.ip) {
    if (auto ip = device.get_typed<std::string>("ip_address")) id.ip = std::move(*ip);
  }
  if (auto hw = device.get_typed<core::schemas::HwVersion>("hw_version")) {
    id.hw_version = {hw->major, hw->minor, hw->patch};
  } else {
    record_collect_failure(s.failures, "identity.hw_version", hw.error().to_string());
  }
  if (auto side = sdk::get_handedness(device)) {
    id.handedness = std::string(sdk::to_string(*side));
  } else {
    record_collect_failure(s.failures, "identity.handedness", side.error().to_string());
  }
  auto models = read_tactile_identities(device, s.fault.online.tactile_online_mask, s.failures);
  // Positional: the array index is the finger's number, and the members of TactileJson follow the
  // same order.
  id.tactile_models = {std::move(models[0]), std::move(models[1]), std::move(models[2]), std::move(models[3]),
                       std::move(models[4])};
}

void fill_history(const sdk::Device& device, ZarnHand2Snapshot& s) {
  if (auto counts = get_schema_json<core::schemas::UpgradeCount>(device, "upgrade_count")) {
    s.history.upgrade_count = std::move(*counts);
  } else if (counts.error().kind != sdk::SdkErrorKind::PathNotFound) {
    record_collect_failure(s.failures, "history.upgrade_count", counts.error().to_string());
  }
  struct Counter {
    std::string_view name;
    std::uint8_t group, index;
  };
  // The order matters twice: it is the order of the failure entries, and the positions in `values`
  // are matched by hand to the members of FlashKv below.
  static constexpr Counter kCounters[] = {{"boot_count", 1, 1}, {"last_reset_reason", 1, 2}, {"hard_fault", 2, 1},
                                          {"bus_offline", 2, 2}, {"upgrade_fail", 2, 3}};
  std::uint32_t values[5] = {};
  for (std::size_t i = 0; i < std::size(kCounters); ++i) {
    const Counter& c = kCounters[i];
    if (auto v = sdk::flash_log_kv_read(device, c.group, c.index)) {
      values[i] = v->value;
    } else {
      // The slot keeps its 0, so only this entry, such as "history.flash_kv.boot_count", tells an
      // unread counter from a real zero.
      record_collect_failure(s.failures, "history.flash_kv." + std::string(c.name), v.error().to_string());
    }
  }
  // Clamped before narrowing to eight bits: 300 becomes 255, where a bare cast would give 44.
  s.history.flash_kv = {values[0], static_cast<std::uint8_t>(std::min<std::uint32_t>(values[1], 255)), values[2],
                        values[3], values[4]};
}

}  // namespace

JointDiagnosticsCollector subscribe_joint_diagnostics() {
  return [](const sdk::Device& device, std::chrono::milliseconds within)
             -> std::expected<std::optional<JointDiagnosticsFrame>, std::string> {
    // The lambda is a named local because a coroutine's captures live in the closure object, not
    // in the coroutine frame; the closure, `device` and `within` must all last until block_on
    // returns.
    auto collect = [&]() -> asio::awaitable<std::expected<std::optional<JointDiagnosticsFrame>, std::string>> {
      auto got = co_await rt::with_timeout(within, sdk::collect_frames<JointDiagnosticsFrame>(
                                                       device, std::string(kJointDiagnostics), 1));
      // Two results are nested: the outer one fails on time-out, the inner one on a subscription
      // error.
      if (!got) {
        co_return std::unexpected(fmt::format("timed out after {}ms collecting 1 frame(s) from '{}'", within.count(),
                                              kJointDiagnostics));
      }
      if (!*got) co_return std::unexpected(got->error().to_string());
      // A stream that ended without a frame is a success with no value, which the caller handles
      // apart from an error.
      if ((*got)->empty()) co_return std::optional<JointDiagnosticsFrame>{};
      co_return std::optional<JointDiagnosticsFrame>{std::move((*got)->front())};
    };
    // Uses the runtime the caller is already in, and creates one for this call only when there is
    // none.
    if (auto runtime = rt::Runtime::current()) return runtime->block_on(collect());
    return (*rt::Runtime::multi_thread())->block_on(collect());
  };
}

std::optional<std::chrono::nanoseconds> dump_poll_wait(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // With 1200 ms left it returns 500 ms; with 200 ms left it returns 200 ms, so the sleep is not
  // set past the deadline.
  return std::min<std::chrono::nanoseconds>(remaining, 500ms);
}

std::array<std::optional<std::string>, 5> read_tactile_identities(const sdk::Device& device, std::uint8_t mask,
                                                                  std::vector<CollectFailure>& failures) {
  std::array<std::optional<std::string>, 5> out;
  for (const sdk::Finger finger : sdk::kFingers) {
    const auto i = static_cast<std::size_t>(finger);
    // Bit i stands for finger i: a mask of 5 (binary 00101) queries fingers 0 and 2 and leaves the
    // other three empty with no failure entry.
    if ((mask & (1u << i)) == 0) continue;
    if (auto status = sdk::query_tactile_status(device, finger)) {
      // Type 0 is the standard model; every other value is reported as "Thumb".
      out[i] = status->tactile_type == 0 ? "Standard" : "Thumb";
    } else {
      record_collect_failure(failures, "identity.tactile_models." + std::string(sdk::finger_name(finger)),
                             status.error().to_string());
    }
  }
  return out;
}

void record_collect_failure(std::vector<CollectFailure>& failures, std::string field, std::string_view error) {
  failures.push_back({std::move(field), std::string(error)});
}

std::expected<ZarnHand2Snapshot, Error> collect_hand2_snapshot(const sdk::Device& device,
                                                               const SnapshotOptions& options) {
  // dump_device compares this exact text with its own constant to skip such a device on a whole
  // bench; changing one without the other turns the skip into a failure.
  if (device.type_code() != sdk::kDeviceZh2) return fail("dump is not supported for this device");
  ZarnHand2Snapshot s;
  s.sn = device.client_device()->serial_number();
  // The frame comes first because the identity step needs its mask. Without one, the fault and
  // condition lists stay empty.
  if (const auto frame = joint_diagnostics(device, options, s.failures)) fill_joints(s, *frame);
  fill_identity(device, s);
  fill_history(device, s);
  // Unlike the upgrade count, a missing path is recorded here too, so a null value comes with an
  // entry.
  if (auto diag = get_schema_json<core::schemas::HandCommunicationDiagnostics>(device, "comm_diag/hand")) {
    s.comm_diag = std::move(*diag);
  } else {
    record_collect_failure(s.failures, "comm_diag", diag.error().to_string());
  }
  // Taken after all the reads, so it marks the end of the collection, which may have spent seconds
  // on retries.
  s.collected_at = format::rfc3339_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
  return s;
}

}  // namespace zarn::cli::logs
