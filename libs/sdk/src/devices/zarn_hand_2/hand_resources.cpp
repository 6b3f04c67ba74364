/*
 * Builds the handles of the hand's joints, checks MIT gains before they are written, and logs the
 * gains read back from a hand. Both write checks come down to one rule per joint, whether the
 * gains arrive typed or as encoded bytes. The read-back filters by device type, confirms that the
 * resource exists, and only then reads; it ends early with at most a log line when a step does not
 * apply or fails. Handles and gains are matched by joint index.
 */
#include "devices/zarn_hand_2/hand_resources.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/hand/hand_access.hpp"

namespace zarn::sdk::zh2 {
namespace {

namespace log = rt::log;
using core::schemas::MitParam;

// Four joints to a finger: index 6 is finger 1 and "S3". The numbering has no gaps for the
// fingertips, unlike node ids.
std::string joint_path(std::size_t i) {
  return fmt::format("{}/S{}", finger_name(static_cast<Finger>(i / 4)), i % 4 + 1);
}

// Keeps only the printed text of the hand error; its kind becomes invalid data.
SdkError as_sdk_error(const HandError& e) { return SdkError::invalid_data(e.to_string()); }

}  // namespace

HandJointHandles hand_joint_handles(Device device) {
  HandJointHandles out{device, {}};
  out.joints.reserve(kHandJoints);
  for (std::size_t i = 0; i < kHandJoints; ++i) out.joints.push_back(JointHandle{joint_path(i), device});
  return out;
}

std::expected<void, HandError> validate_mit_param(const MitParam& gains) {
  // Has to be tested separately from the sign: NaN < 0 is false, so the check below would let NaN
  // through. Zero gains are accepted.
  if (!std::isfinite(gains.kp) || !std::isfinite(gains.kd)) {
    return std::unexpected(HandError::invalid_parameter("MitParam fields must be finite (no NaN/Infinity)"));
  }
  if (gains.kp < 0 || gains.kd < 0) {
    return std::unexpected(HandError::invalid_parameter("MitParam fields (kp, kd) must be non-negative"));
  }
  return {};
}

// Stops at the first bad joint and returns its error, which does not say which joint it was. An
// empty span passes.
std::expected<void, HandError> validate_mit_params(std::span<const MitParam> gains) {
  for (const auto& g : gains) {
    if (auto ok = validate_mit_param(g); !ok) return ok;
  }
  return {};
}

std::expected<void, SdkError> check_hand_write(std::string_view resource, const core::schemas::MitParams& gains) {
  if (resource != kMitParamsPath) return {};
  if (auto ok = validate_mit_params(gains.joints); !ok) return std::unexpected(as_sdk_error(ok.error()));
  return {};
}

std::expected<void, SdkError> check_hand_write(std::string_view resource, std::span<const std::uint8_t> payload) {
  if (resource != kMitParamsPath) return {};
  auto gains = core::deserialize_postcard<core::schemas::MitParams>(payload);
  if (!gains) return {};
  // Calls the typed overload, so encoded and typed writes obey the same rule.
  return check_hand_write(resource, *gains);
}

std::string format_gain(float v) {
  char buf[64];
  // Without a precision, to_chars picks the shortest digits that round-trip. The longest fixed
  // form of a finite float stays under 64 characters. No terminator is written, so the string ends
  // at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void log_mit_params_readback(std::string_view name, const client::ClientDevice& record, const Device& device) {
  const auto& info = record.device_info();
  // Only the low byte of the device type is compared; higher bits do not matter. A record without
  // device info is skipped silently.
  if (!info || (info->device_type & 0xFF) != kDeviceZh2) return;
  const std::string& sn = info->sn.empty() ? record.serial_number() : info->sn;
  // Asking first keeps a hand without this resource from producing the warning below.
  if (!device.resource_info(std::string(kMitParamsPath))) {
    log::debug(kHandResourcesTarget, "[{}] param readback sn={}: no mit_params resource, skipped", name, sn);
    return;
  }
  const HandJointHandles handles = hand_joint_handles(device);
  auto gains = get_mit_params(handles.device);
  if (!gains) {
    log::warn(kHandResourcesTarget, "[{}] param readback sn={} path=mit_params failed: {} (connection is not affected)",
              name, sn, gains.error().to_string());
    return;
  }
  std::string text;
  for (std::size_t i = 0; i < gains->size(); ++i) {
    const MitParam& g = (*gains)[i];
    // Paired by index: the gains must come in joint order and must not outnumber the handles.
    const std::string& path = handles.joints[i].path;
    // NaN in either gain is taken as a joint that did not answer, and its numbers are not printed.
    if (std::isnan(g.kp) || std::isnan(g.kd)) {
      text += fmt::format(" {} offline", path);
    } else {
      text += fmt::format(" {} kp={} kd={}", path, format_gain(g.kp), format_gain(g.kd));
    }
  }
  log::info(kHandResourcesTarget, "[{}] param readback sn={} path=mit_params{}", name, sn, text);
}

}  // namespace zarn::sdk::zh2
