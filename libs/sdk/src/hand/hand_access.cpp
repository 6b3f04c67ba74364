/*
 * Reads and writes a hand's per-joint settings, fires its motor triggers and runs its fingertip
 * sensor commands through a Device passed to each call. Joint lists go through two shared
 * templates that insist on kHandJoints entries in both directions. Tactile calls build a path per
 * finger and turn a node-offline error into one that names the finger. The status query starts a
 * measurement and then polls for it, blocking the calling thread. Nothing is remembered between
 * calls.
 */
#include "zarn/sdk/hand/hand_access.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
// 50 polls with 20 ms after each give the sensor about one second, plus the time the reads take.
constexpr int kStatusPolls = 50;
constexpr auto kStatusPollDelay = 20ms;
// The tactile_state value that means the answer is not ready yet; other values above 1 are
// invalid.
constexpr std::uint8_t kPending = 255;

// The list of a fixed-length read: exactly 20 entries, shorter and longer lists alike refused.
template <class V>
std::expected<V, SdkError> exactly_20(std::expected<V, SdkError> read, std::string_view name) {
  if (!read) return read;
  if (read->size() != kHandJoints) {
    return std::unexpected(SdkError::deserialize_error(
        fmt::format("GET {}: expected {} entries, got {}", name, kHandJoints, read->size())));
  }
  return read;
}

// T is the wrapper type that is read; the result type is taken from its joints member, so callers
// get the bare list.
template <class T>
auto joints_of(const Device& device, std::string_view name)
    -> std::expected<decltype(std::declval<T>().joints), SdkError> {
  auto v = device.get_typed<T>(name);
  if (!v) return std::unexpected(std::move(v.error()));
  return exactly_20<decltype(v->joints)>(std::move(v->joints), name);
}

// The finger named "index" with the leaf "tactile_state" gives "index/tactile/tactile_state".
std::string fingertip_path(Finger f, std::string_view leaf) { return fmt::format("{}/tactile/{}", finger_name(f), leaf); }

// Maps the offline error here, so query_tactile_status can hand on its errors unchanged.
std::expected<std::uint8_t, HandError> read_u8(const Device& device, Finger f, std::string_view leaf) {
  auto v = device.get_typed<std::uint8_t>(fingertip_path(f, leaf));
  if (!v) return std::unexpected(map_tactile_node_offline(std::move(v.error()), f));
  return *v;
}

// Checked before anything is sent.
template <class V, class T>
std::expected<void, SdkError> set_joints(const Device& device, std::string_view name, std::span<const T> values) {
  if (values.size() != kHandJoints) {
    return std::unexpected(SdkError::invalid_data(
        fmt::format("{} expects {} joints (flat-20), got {}", name, kHandJoints, values.size())));
  }
  return device.set_typed(name, V{{values.begin(), values.end()}});
}

}  // namespace

// Indexed by the enum's numeric value, so the names must keep the order of Finger, and a value
// above 4 would read past the array.
std::string_view finger_name(Finger f) {
  static constexpr std::array<std::string_view, 5> kNames = {"thumb", "index", "middle", "ring", "pinky"};
  return kNames[static_cast<std::size_t>(f)];
}

// Replaces only an SDK error whose own kind is NodeOffline; every other error passes through
// unchanged. The outer kind is tested first because sdk describes the failure only for that kind.
HandError map_tactile_node_offline(HandError error, Finger finger) {
  if (error.kind == HandErrorKind::Sdk && error.sdk.kind == SdkErrorKind::NodeOffline) {
    return HandError::tactile_offline(std::string(finger_name(finger)));
  }
  return error;
}

std::expected<Handedness, HandError> get_handedness(const Device& device) {
  auto v = device.get_typed<std::uint8_t>("handedness");
  if (!v) return std::unexpected(HandError(std::move(v.error())));
  // Only 1 and 2 name a side. Any other value, 0 included, becomes an error that carries the raw
  // number.
  if (*v == 1) return Handedness::Left;
  if (*v == 2) return Handedness::Right;
  return std::unexpected(HandError::invalid_handedness(*v));
}

std::expected<std::vector<core::schemas::MitParam>, SdkError> get_mit_params(const Device& device) {
  return joints_of<core::schemas::MitParams>(device, "mit_params");
}

std::expected<std::vector<std::uint8_t>, SdkError> get_control_mode(const Device& device) {
  return joints_of<core::schemas::ControlModeVec>(device, "control_mode");
}

std::expected<std::vector<float>, SdkError> get_effort_limit(const Device& device) {
  return joints_of<core::schemas::EffortLimitVec>(device, "effort_limit");
}

// Only the number of entries is checked here; the mode values themselves are passed on as given.
std::expected<void, SdkError> set_control_mode(const Device& device, std::span<const std::uint8_t> modes) {
  return set_joints<core::schemas::ControlModeVec>(device, "control_mode", modes);
}

std::expected<void, SdkError> set_effort_limit(const Device& device, std::span<const float> limits) {
  return set_joints<core::schemas::EffortLimitVec>(device, "effort_limit", limits);
}

std::string_view trigger_resource(HandTrigger trigger) {
  switch (trigger) {
    case HandTrigger::ClearFault: return "clear_fault";
    case HandTrigger::EmergencyStop: return "emergency_stop";
    case HandTrigger::MotorEnable: return "motor_enable";
    case HandTrigger::MotorDisable: return "motor_disable";
  }
  // A value that matches no case falls back to clear_fault.
  return "clear_fault";
}

// A trigger has no payload: writing two empty spans to its resource is the whole command.
std::expected<void, SdkError> hand_trigger_set(const Device& device, HandTrigger trigger) {
  const std::span<const std::uint8_t> none;
  return device.set_raw_logged(trigger_resource(trigger), none, none);
}

std::expected<void, SdkError> motor_enable(const Device& device) {
  return hand_trigger_set(device, HandTrigger::MotorEnable);
}
std::expected<void, SdkError> motor_disable(const Device& device) {
  return hand_trigger_set(device, HandTrigger::MotorDisable);
}

// Starts the query first, then polls the state, and reads the type only once the state has
// settled. States 255, 255, 1 followed by type 0 give {0, 1} after two sleeps, about 40 ms.
std::expected<TactileStatus, HandError> query_tactile_status(const Device& device, Finger finger) {
  if (auto ok = device.execute(fingertip_path(finger, "tactile_query_status")); !ok) {
    return std::unexpected(map_tactile_node_offline(std::move(ok.error()), finger));
  }
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    auto state = read_u8(device, finger, "tactile_state");
    // A failed read ends the query at once; only the pending value is polled again.
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state == kPending) {
      std::this_thread::sleep_for(kStatusPollDelay);
      continue;
    }
    if (*state > 1) return std::unexpected(HandError::tactile_status_invalid());
    auto type = read_u8(device, finger, "tactile_type");
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type > 1) return std::unexpected(HandError::tactile_status_invalid());
    return TactileStatus{*type, *state};
  }
  return std::unexpected(HandError::tactile_status_timeout());
}

// Reports the outcome of the execute call alone; no state is polled afterwards.
std::expected<void, HandError> tactile_calibrate_finger(const Device& device, Finger finger) {
  if (auto ok = device.execute(fingertip_path(finger, "tactile_calibrate")); !ok) {
    return std::unexpected(map_tactile_node_offline(std::move(ok.error()), finger));
  }
  return {};
}

// Goes through kFingers in order and stops at the first failure, so earlier fingers have had their
// command and later ones are not tried.
std::expected<void, HandError> tactile_calibrate_all(const Device& device) {
  for (Finger f : kFingers) {
    if (auto ok = tactile_calibrate_finger(device, f); !ok) return ok;
  }
  return {};
}

}  // namespace zarn::sdk
