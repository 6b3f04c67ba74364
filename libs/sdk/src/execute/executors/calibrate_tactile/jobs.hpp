#pragma once
// The five long jobs of the tactile calibration behind one interface: the executor runs each on the blocking pool
// and awaits it, and tests script their outcomes. glove_tactile_jobs() is the glove's own.
//
//   auto jobs = glove_tactile_jobs();
//   auto outcome = jobs->collect(request);              // blocks for the pose's seconds

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execute/executors/calibrate_tactile/poses.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/tactile_calibrator/loader.hpp"
#include "zarn/tactile_calibrator/train.hpp"

namespace zarn::sdk::calibrate_tactile {

// One pose's recording: written as "step{step}_{pose}.bag" into `run_dir` (a name inside the user's and glove's
// calibration-data directory).
struct CollectJob {
  std::string user_id;
  Device device;
  std::uint32_t step = 0;  // 1-based
  std::string pose;
  float seconds = 0;
  std::string run_dir;
  std::uint32_t step_index = 0, step_total = 0;
  std::function<void(float elapsed_s, std::uint32_t frames)> progress;
  rt::CancellationToken cancel;
};

struct TrainJob {
  std::string user_id;
  std::string serial;
  std::string run_dir;
  std::uint32_t epochs = 0;
  std::function<void(const tactile_calibrator::TrainEpoch&)> progress;
  std::function<bool()> cancelled;
};

struct TrainedModel {
  tactile_calibrator::TrainOutput output;
  std::filesystem::path dir;  // the run directory's "trained_model"
};

class TactileJobs {
 public:
  virtual ~TactileJobs() = default;
  virtual std::expected<TactileCollectOutcome, SdkError> collect(const CollectJob& job) = 0;
  // The issues that keep the data set from being trained on; empty when it is usable.
  virtual std::expected<std::vector<std::string>, SdkError> check_dataset(const std::string& user_id,
                                                                          const std::string& serial,
                                                                          const std::string& run_dir) = 0;
  virtual std::expected<TrainedModel, SdkError> train(const TrainJob& job) = 0;
  virtual std::expected<tactile_calibrator::ContactModelSummary, SdkError> verify(const std::filesystem::path& dir) = 0;
  // Publishes the trained model as the user's model of the glove; the installed directory.
  virtual std::expected<std::filesystem::path, SdkError> promote(const std::string& user_id, const std::string& serial,
                                                                 SdkParamStore& store,
                                                                 const std::filesystem::path& trained) = 0;
};

std::shared_ptr<TactileJobs> glove_tactile_jobs();

}  // namespace zarn::sdk::calibrate_tactile
