#pragma once
// The algorithm data of a hand-model calibration: the glove's EMF pose frames of each of the six calibration
// actions, each list compressed and Base64-encoded, with salted references of the profile and the calibration in
// place of their texts.
//
//   auto record = build_ik_calibration_data(profile, calibration, frames_by_action);
//   if (record) emit_ik_calibration(std::move(*record), serial);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk::telemetry::algorithm_data {

inline constexpr std::string_view kTarget = "zarn_sdk::telemetry::algorithm_data::ik_calibration";
// The compact JSON text of the record may be this long (the message rounds it to 900 KiB).
inline constexpr std::size_t kIkCalibrationLimit = 905'216;

struct AlgorithmDataError {
  enum class Kind : std::uint8_t { Postcard, Gzip, ActionSet, TooLarge, BlockingTask };
  Kind kind = Kind::ActionSet;
  std::string detail;
  // "gzip encode failed: ...", "unexpected calibration action set: expected [...], got [...]", ...
  std::string message() const;
};

using ActionFrames = std::map<std::string, std::vector<core::schemas::EmfPoseArray>, std::less<>>;

struct EncodedAction {
  std::string base64;
  std::size_t postcard_bytes = 0;
  std::size_t gzip_bytes = 0;
};
// The postcard list, gzip level 1 (no name, time 0), padded standard Base64.
std::expected<EncodedAction, AlgorithmDataError> encode_calibration_action(
    const std::vector<core::schemas::EmfPoseArray>& frames);

struct CalibrationRefs {
  std::string profile_ref;
  std::string calibration_ref;
};
// profile_ref: SHA-256 of the install salt followed by the profile text (a profile text is often a person's name,
// which an unsalted digest would give away to a dictionary); calibration_ref: SHA-256 of that digest's 32 bytes
// followed by the calibration text. Lowercase hexadecimal.
CalibrationRefs calibration_refs(std::string_view profile, std::string_view calibration, std::string_view salt);
CalibrationRefs calibration_refs(std::string_view profile, std::string_view calibration);  // this install's salt

bool ik_calibration_fits_limit(const IkCalibration& record);

// The record of exactly the six calibration actions.
std::expected<IkCalibration, AlgorithmDataError> build_ik_calibration_data(std::string_view profile,
                                                                          std::string_view calibration,
                                                                          const ActionFrames& actions);

// The calibration executor's blocking work: the record, then "data.ik_calibration" for the glove.
std::expected<void, AlgorithmDataError> record_ik_calibration(std::string_view profile, std::string_view calibration,
                                                              const ActionFrames& actions, std::string_view serial);

}  // namespace zarn::sdk::telemetry::algorithm_data
