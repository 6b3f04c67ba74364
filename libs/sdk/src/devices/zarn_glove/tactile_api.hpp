#pragma once
// Where a glove's trained contact model and its calibration data live for an SDK user, and how a freshly trained
// model replaces the installed one without leaving the device without a model. Blocking file-system work, for
// the calibration executor's blocking threads and the tactile handlers' model watch.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::sdk::glove {

inline constexpr std::string_view kTactileApiTarget = "zarn_sdk::devices::zarn_glove::tactile_api";
inline constexpr std::string_view kTactileModelDirKey = "algorithms.tactile_binary.model_dir";

// The user's tactile directory of the device joined with "model"; none when the store has no SDK user (or the
// serial cannot name a directory).
std::optional<std::filesystem::path> resolve_tactile_model_dir(const SdkParamStore& store, std::string_view serial);

// A model directory and the modification time of its contact.json (else of its contact.safetensors); no time
// when neither can be read or the path is relative.
struct TactileModelFingerprint {
  std::optional<std::filesystem::path> dir;
  std::optional<std::filesystem::file_time_type> modified;
  friend bool operator==(const TactileModelFingerprint&, const TactileModelFingerprint&) = default;
};
TactileModelFingerprint tactile_model_fingerprint(const std::optional<std::filesystem::path>& dir);

// An absolute explicit directory as it is, a relative one joined to the device's calibration-data directory, else
// that directory. The calibration-data directory is resolved first, so its error comes first.
std::expected<std::filesystem::path, SdkError> resolve_calibration_data_dir(
    std::string_view user_id, std::string_view serial, const std::optional<std::filesystem::path>& explicit_dir);

// The renames and removals of a promotion; tests replace them to make one fail.
struct PromoteFs {
  std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename =
      [](const auto& from, const auto& to, std::error_code& ec) { std::filesystem::rename(from, to, ec); };
};

// Moves the staged directory in as the canonical one, the previous model kept aside as the sibling
// "model.promote-bak" until the new one is in place, and moved back if it cannot be. Internal
// "tactile promote: ..." on failure.
std::expected<void, SdkError> promote_tactile_model(const std::filesystem::path& canonical,
                                                    const std::filesystem::path& staged, const PromoteFs& fs = {});

// The one conversion of a tactile calibrator failure into the SDK's error: Internal "tactile calibration: {display}".
SdkError map_calibrator_error(const tactile_calibrator::TactileCalibratorError& e);

// The parameter's text; none when it is missing or not text.
std::optional<std::string> get_text_param(const SdkParamStore& store, std::string_view key);

// Removes `algorithms.tactile_binary.model_dir` (with a WARN) when it names a directory other than the installed
// one, and saves the store; the user's store for the device is opened when none is given.
std::expected<void, SdkError> clear_stale_model_dir(SdkParamStore* store, std::string_view user_id,
                                                    std::string_view serial, const std::filesystem::path& installed);

// Promotes the staged directory into the user's canonical model directory of the device and clears a stale
// explicit model directory; returns the canonical directory.
std::expected<std::filesystem::path, SdkError> install_tactile_model(std::string_view user_id, std::string_view serial,
                                                                     SdkParamStore* store,
                                                                     const std::filesystem::path& staged);

}  // namespace zarn::sdk::glove
