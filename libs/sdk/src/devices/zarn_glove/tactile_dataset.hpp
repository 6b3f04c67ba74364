#pragma once
// The SDK's side of training a glove's contact model from its recorded bags: the dataset check, the training input
// and the trained-model check. Blocking, for the calibration executor's blocking threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/error.hpp"
#include "zarn/tactile_calibrator/loader.hpp"
#include "zarn/tactile_calibrator/train.hpp"

namespace zarn::sdk::glove {

inline constexpr std::uint64_t kMinTrainingSamples = 100;

struct BagCheck {
  std::string name;  // the file name, "<bag>" when it is not text
  std::string pose;
  std::string hand_side;
  std::uint32_t frames = 0;
  bool readable = false;
  bool monotonic = false;
  bool flat = false;
  bool joints_vary = false;
};

struct TactileDatasetReport {
  std::vector<BagCheck> bags;  // in listing order, oldest first
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::uint64_t readable_bags = 0;
  std::uint64_t total_frames = 0;
  bool all_monotonic = false;
  bool all_flat = false;
  bool any_static_joints = false;
};

// Every finding is a text of the report; only resolving the calibration-data directory fails.
std::expected<TactileDatasetReport, SdkError> check_tactile_dataset(std::string_view user_id, std::string_view serial,
                                                                    const std::optional<std::filesystem::path>& dir);

// Reads every bag (the first unreadable one ends it) and trains into "<calibration data>/trained_model".
std::expected<tactile_calibrator::TrainOutput, SdkError> train_tactile_from_bags(
    std::string_view user_id, std::string_view serial, const std::optional<std::filesystem::path>& dir,
    std::string_view device_text, std::uint32_t epochs, const tactile_calibrator::TrainConfig& callbacks);

std::expected<tactile_calibrator::ContactModelSummary, SdkError> check_trained_model(const std::filesystem::path& dir);

}  // namespace zarn::sdk::glove
