#pragma once
// The last phase of training: staging files, a last cancel test, backups of the active model, then
// the publication, which alone writes the model files under their final names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "fit.hpp"
#include "zarn/tactile_calibrator/train.hpp"

namespace zarn::tactile_calibrator::detail {

struct CalibrationArrays {
  std::vector<float> z_threshold;
  std::vector<std::uint8_t> valid_mask;
  std::vector<double> state_mean, state_std;
  std::vector<float> bias_offset;
};

// `now_seconds` names the backups; `log` receives the phase's progress lines.
Stage<void> save_trained_model(const std::filesystem::path& out_dir, std::string_view device_sn,
                               const CalibrationArrays& arrays, MlpParams<float>& weights, const TrainConfig& config,
                               std::uint64_t now_seconds, const std::function<void(std::string)>& log);

// The weights as a safetensors file (the tensors named as in the model files).
std::expected<Bytes, std::string> weights_file(MlpParams<float>& weights);

}  // namespace zarn::tactile_calibrator::detail
