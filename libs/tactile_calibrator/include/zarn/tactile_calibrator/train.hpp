#pragma once
// Training the contact model of one glove from its tactile bags, and saving it as a model directory.
// Runs synchronously on the caller's thread; progress and the cancel test are called from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zarn/tactile_calibrator/bag.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::tactile_calibrator {

struct TrainLog {
  std::string text;
};

struct TrainEpoch {
  std::uint32_t epoch = 0;  // 1-based number of the epoch just finished
  std::uint32_t max_epoch = 0;
  float train_loss = 0.0F;
  float val_loss = 0.0F;
  float best_val = 0.0F;
  std::int32_t patience_left = 0;
  double lr = 0.0;
};

using TrainEvent = std::variant<TrainLog, TrainEpoch>;

struct TrainConfig {
  std::uint32_t max_epoch = 60;
  std::function<void(const TrainEvent&)> progress;
  std::function<bool()> cancel;  // true asks the training to stop; polled between phases
};

struct TrainOutput {
  std::filesystem::path weights_path;
  std::filesystem::path npz_path;
  std::uint64_t alive_taxels = 0;
  std::uint32_t epochs = 0;
  float best_val = 0.0F;
  float dead_pct = 0.0F;
};

// Fails with TrainingCancelled when the cancel test stopped it, and with Train otherwise; a run that
// never reaches a finite validation loss is a failure and saves nothing.
Result<TrainOutput> train_contact_model(std::span<const TactileBag> bags, const std::filesystem::path& out_dir,
                                        std::string_view device_sn, const TrainConfig& config);

}  // namespace zarn::tactile_calibrator
