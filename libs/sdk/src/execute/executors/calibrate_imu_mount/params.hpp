#pragma once
// The IMU-mount calibration's parameters, read in a fixed order: "fingers", "palm", "rho", "grav_up_sign", then
// (once the glove has said its side) the gravity rule, "step_timeout_s" and the check that something is left to
// calibrate. Every refusal is 0x4305, a bad hand side 0x4309.
//
//   auto p = read_imu_mount_params(params);                    // "fingers" .. "grav_up_sign"
//   if (p) ok = apply_hand_side(*p, hand_side_text);           // the gravity rule
//   if (ok) ok = read_step_limits(*p, params);                 // "step_timeout_s", something to calibrate
//   for (const ImuMountStep& s : p->steps()) ...

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/execute/typed_value.hpp"

namespace zarn::sdk::calibrate_imu_mount {

inline constexpr std::array<std::string_view, 5> kFingerNames = {"thumb", "index", "middle", "ring", "pinky"};
inline constexpr double kStepTimeoutLimitS = 3600;

// A finger (0 the thumb .. 4 the pinky) or the palm.
struct ImuMountStep {
  std::optional<std::size_t> finger;  // none: the palm
  std::string name;                   // the finger's name, or "palm"
  bool is_palm() const { return !finger; }
  // "imu_raw/<finger>" or "imu_raw/palm".
  std::string imu_topic() const { return "imu_raw/" + name; }
  // Seconds of rest that open the recording.
  double rest_target_s() const { return is_palm() ? 2.0 : 3.0; }
  friend bool operator==(const ImuMountStep&, const ImuMountStep&) = default;
};

struct ImuMountParams {
  std::vector<std::size_t> fingers;  // in the order given, each once
  bool palm = true;
  double rho = 0.4;
  std::optional<double> grav_up_sign_given;
  double grav_up_sign = 1;
  std::string grav_rule;  // "override", "right: -1" or "left: +1"
  double step_timeout_s = 120;

  std::vector<std::string> finger_names() const;
  // The fingers in order, then the palm when asked for.
  std::vector<ImuMountStep> steps() const;
};

// Comma-separated names, each trimmed; empty items skipped, repeats ignored. An unknown name is refused.
std::expected<std::vector<std::size_t>, std::string> parse_finger_list(std::string_view text);

std::expected<ImuMountParams, SdkError> read_imu_mount_params(const TypedFields& params);
// The glove's "hand_side" (or the failure of its GET): -1 for a right hand and +1 for a left one, unless the
// request gave the sign.
std::expected<void, SdkError> apply_hand_side(ImuMountParams& p, const std::expected<std::string, SdkError>& side);
std::expected<void, SdkError> read_step_limits(ImuMountParams& p, const TypedFields& params);

}  // namespace zarn::sdk::calibrate_imu_mount
