#pragma once
// What every glove handler shares: the hand side read from the device's `hand_side` value, the frame names that
// follow from it, and the choice of the hand model (the user's own URDF, a custom path, or the built-in one).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk::glove {

inline constexpr std::string_view kSharedTarget = "zarn_sdk::devices::zarn_glove::handlers::shared";

// The encoded `hand_side` dependency value, when the dependency values hold one.
using HandSideValue = std::optional<std::span<const std::uint8_t>>;

struct ResolvedHandSide {
  std::string emf_tx_frame;  // "l_hand_emf_tx", "r_hand_emf_tx" or the fallback "hand_emf_tx"
  bool is_right = false;     // only for exactly "right"
};

// Anything but exactly "left" or "right" gives the left side and "hand_emf_tx", with a WARN.
ResolvedHandSide resolve_hand_side(HandSideValue value);
// "r_wrist" / "l_wrist", fallback "l_wrist".
std::string wrist_frame_for_side(HandSideValue value);
// "r_hand_emf_tx" / "l_hand_emf_tx", fallback "hand_emf_tx".
std::string emf_tx_frame_for_side(HandSideValue value);
// "r_palm_imu_link" / "l_palm_imu_link", fallback "palm_imu_link".
std::string palm_imu_frame_for_side(HandSideValue value);

struct ChosenHandModel {
  std::string urdf;
  std::filesystem::path path;
  std::string source_label;  // "custom hand_model_path" or "user hand model"
};

// The user's model of the side, when the store's user has one that can be read; with `cache` the text also becomes
// the session value `hand_model_content`. `label` prefixes the records ("online" when none is given).
std::optional<ChosenHandModel> choose_user_hand_model(SdkParamStore& store, bool is_right,
                                                      std::optional<std::string_view> label, bool cache);

// The user's model with caching, else the built-in URDF of the side (then stored as `hand_model_content`).
std::string online_hand_model_urdf(SdkParamStore& store, bool is_right);

enum class HandModelSource : std::uint8_t { Explicit, User, BuiltIn };

struct OfflineHandModel {
  std::shared_ptr<const std::string> urdf;
  HandModelSource source = HandModelSource::BuiltIn;
};

// The explicit file, else the user's model without caching, else the built-in URDF.
std::expected<OfflineHandModel, SdkError> offline_hand_model(SdkParamStore& store, bool is_right,
                                                             const std::optional<std::filesystem::path>& urdf_path);

// The store's cached URDF of the side, built with online_hand_model_urdf on first use; a racing builder adopts the
// text stored first.
std::shared_ptr<const std::string> hand_urdf_for_side(SdkParamStore& store, bool is_right);

// The wrist-to-transmitter pose of hand_urdf_for_side's model.
std::expected<core::schemas::Pose, SdkError> hand_ik_for_side(SdkParamStore& store, bool is_right);

// The tactile layout a device's frames have: the current 744-value grid, the legacy 768-value one, or another.
enum class TactileLengthClass : std::uint8_t { Accepted = 0, Legacy = 1, Other = 2 };

// The process-wide last class checked per device and topic: true when `c` differs from the one recorded before
// (or none was), which is when the checks log. Per topic: the tactile binary checks the newest residual, which
// lags the frames, and sharing one record with the frames' check would flip it back and log a change twice.
bool record_tactile_length_class(std::string_view serial, std::string_view topic, TactileLengthClass c);

// The zones' six lengths against 308, 50, 45, 60, 54, 55 (legacy: 308, 60, 54, 60, 54, 55), recorded for the
// device; a change to a rejected class logs its ERROR.
TactileLengthClass check_tactile_zones_layout(std::string_view serial, const core::schemas::TactileZones& zones);

// A frame's value count against the 744-value grid (legacy: 768), recorded for the device; a change to a rejected
// class logs its ERROR naming the topic and schema id.
TactileLengthClass check_tactile_frame_length(std::string_view serial, std::string_view topic, std::uint16_t schema_id,
                                              std::size_t count);

}  // namespace zarn::sdk::glove
