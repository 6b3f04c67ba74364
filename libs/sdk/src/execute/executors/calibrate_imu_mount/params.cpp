/*
 * Request fields become the calibration's settings in three stages that share one ImuMountParams:
 * the fields up to the gravity sign are read first, the hand side then settles the sign used, and
 * the time limit and the check for an empty selection come last. Each stage stops at its first
 * refusal, so the order of the checks decides which error the caller sees. The finished selection
 * is turned into steps with the palm at the end.
 */
#include "execute/executors/calibrate_imu_mount/params.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "execute/executors/calibrate_imu_mount/errors.hpp"

namespace zarn::sdk::calibrate_imu_mount {
namespace {

SdkError invalid(std::string message) { return imu_mount_error(ImuMountErrorCode::InvalidParameter, std::move(message)); }

// Gives a view into the same text, so the source must outlive it. For " index " the first
// non-blank is at 1 and the last at 5, which makes a length of 5; blank text gives an empty view.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

std::vector<std::string> ImuMountParams::finger_names() const {
  std::vector<std::string> out;
  for (std::size_t f : fingers) out.emplace_back(kFingerNames[f]);
  return out;
}

std::vector<ImuMountStep> ImuMountParams::steps() const {
  std::vector<ImuMountStep> out;
  for (std::size_t f : fingers) out.push_back({f, std::string(kFingerNames[f])});
  if (palm) out.push_back({std::nullopt, "palm"});
  return out;
}

// "thumb, ,ring,thumb" gives {0, 3}: the blank item is skipped and the second thumb dropped. Empty
// text gives an empty list, not an error.
std::expected<std::vector<std::size_t>, std::string> parse_finger_list(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    const std::string_view item = trimmed(text.substr(from, comma == std::string_view::npos ? text.npos : comma - from));
    if (!item.empty()) {
      const auto known = std::ranges::find(kFingerNames, item);
      if (known == kFingerNames.end()) {
        return std::unexpected(fmt::format("unknown finger '{}' (expected one of {})", item, kFingerNames));
      }
      const auto index = static_cast<std::size_t>(known - kFingerNames.begin());
      // A repeat would run the same step twice, so the first position wins.
      if (std::ranges::find(out, index) == out.end()) out.push_back(index);
    }
    // The item after the last comma has been handled by now. After a trailing comma it is simply
    // empty.
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

std::expected<ImuMountParams, SdkError> read_imu_mount_params(const TypedFields& params) {
  ImuMountParams p;
  std::optional<std::string> fingers;
  if (const TypedValue* v = typed_fields_find(params, "fingers")) fingers = typed_value_as_string(*v);
  if (fingers) {
    auto parsed = parse_finger_list(*fingers);
    if (!parsed) return std::unexpected(invalid(std::move(parsed.error())));
    p.fingers = std::move(*parsed);
  } else {
    // Leaving "fingers" out selects all five, whereas a list that is present but empty selects
    // none.
    p.fingers = {0, 1, 2, 3, 4};
  }

  if (const TypedValue* v = typed_fields_find(params, "palm")) p.palm = typed_value_as_bool(*v).value_or(true);

  p.rho = param_as_f64(params, "rho").value_or(0.4);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(p.rho >= 0 && p.rho <= 1)) return std::unexpected(invalid("rho must be in [0, 1]"));

  // Kept optional so that apply_hand_side can tell a requested sign from the default.
  p.grav_up_sign_given = param_as_f64(params, "grav_up_sign");
  if (p.grav_up_sign_given && *p.grav_up_sign_given != 1.0 && *p.grav_up_sign_given != -1.0) {
    return std::unexpected(invalid("grav_up_sign must be +1 or -1"));
  }
  return p;
}

std::expected<void, SdkError> apply_hand_side(ImuMountParams& p, const std::expected<std::string, SdkError>& side) {
  if (!side) {
    return std::unexpected(imu_mount_error(
        ImuMountErrorCode::HandSide, fmt::format("failed to GET hand_side from the glove: {}", side.error().to_string())));
  }
  // The side is checked even when the request gave the sign, so an override does not get past an
  // unreadable hand side.
  if (*side != "left" && *side != "right") {
    return std::unexpected(imu_mount_error(
        ImuMountErrorCode::HandSide,
        fmt::format("unexpected hand_side value \"{}\" (expected \"left\" or \"right\")", *side)));
  }
  if (p.grav_up_sign_given) {
    p.grav_up_sign = *p.grav_up_sign_given;
    p.grav_rule = "override";
  } else {
    const bool right = *side == "right";
    p.grav_up_sign = right ? -1.0 : 1.0;
    p.grav_rule = right ? "right: -1" : "left: +1";
  }
  return {};
}

std::expected<void, SdkError> read_step_limits(ImuMountParams& p, const TypedFields& params) {
  p.step_timeout_s = param_as_f64(params, "step_timeout_s").value_or(120);
  // The limit itself is accepted, while zero, negative and non-finite values are refused.
  if (!(std::isfinite(p.step_timeout_s) && p.step_timeout_s > 0 && p.step_timeout_s <= kStepTimeoutLimitS)) {
    return std::unexpected(invalid(fmt::format("step_timeout_s must be in (0, {}]", kStepTimeoutLimitS)));
  }
  // An empty finger list is fine as long as the palm is still calibrated.
  if (p.fingers.empty() && !p.palm) return std::unexpected(invalid("nothing to calibrate: fingers empty and palm=false"));
  return {};
}

}  // namespace zarn::sdk::calibrate_imu_mount
