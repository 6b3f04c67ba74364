/*
 * Carries out the calibration's long jobs by translating each into a call of the glove's own
 * functions and handing their errors back unchanged. Collection, the data-set check and training
 * find the same recordings through the user, the serial number and the run directory's name.
 * Training then returns the model's directory, which verification and promotion take as their
 * input. The object holds no state between calls.
 */
#include "execute/executors/calibrate_tactile/jobs.hpp"

#include <variant>

#include "devices/zarn_glove/tactile_api.hpp"
#include "devices/zarn_glove/tactile_collect.hpp"
#include "devices/zarn_glove/tactile_dataset.hpp"

namespace zarn::sdk::calibrate_tactile {
namespace {

namespace fs = std::filesystem;
namespace tc = tactile_calibrator;

class GloveTactileJobs final : public TactileJobs {
 public:
  std::expected<TactileCollectOutcome, SdkError> collect(const CollectJob& job) override {
    glove::CollectRequest request;
    request.pose = job.pose;
    request.step = job.step;
    request.duration_s = job.seconds;
    request.explicit_path = fs::path(job.run_dir);
    request.user_id = job.user_id;
    // Captures the job by reference, which holds because the collection blocks inside this call
    // while the caller's job is alive.
    request.progress = [&job](const glove::CollectProgress& p) {
      // Progress is a variant: only its update alternative is forwarded, and only when the job has
      // a callback.
      if (const auto* u = std::get_if<glove::CollectProgressUpdate>(&p); u && job.progress) {
        job.progress(u->elapsed_s, static_cast<std::uint32_t>(u->frames));
      }
    };
    request.cancelled = [cancel = job.cancel] { return cancel.is_cancelled(); };
    auto summary = glove::collect_tactile_pose(job.device, request);
    if (!summary) return std::unexpected(std::move(summary.error()));
    // A poor recording still counts as success here; pose_quality_warnings judges these figures
    // afterwards.
    return TactileCollectOutcome{.paired_frames = summary->frames,
                                 .drop_ratio = summary->drop_ratio,
                                 .no_tactile_signal = summary->pressure_flat,
                                 .joints_moved = summary->qpos_moving};
  }

  std::expected<std::vector<std::string>, SdkError> check_dataset(const std::string& user_id, const std::string& serial,
                                                                  const std::string& run_dir) override {
    auto report = glove::check_tactile_dataset(user_id, serial, fs::path(run_dir));
    if (!report) return std::unexpected(std::move(report.error()));
    // Two outcomes to keep apart: an error means the check itself failed, while a non-empty list
    // means it ran and found issues in the data.
    return std::move(report->errors);
  }

  std::expected<TrainedModel, SdkError> train(const TrainJob& job) override {
    // Turns the run directory's name into the full path that training reads from.
    auto dir = glove::resolve_calibration_data_dir(job.user_id, job.serial, fs::path(job.run_dir));
    if (!dir) return std::unexpected(std::move(dir.error()));
    tc::TrainConfig callbacks;
    callbacks.progress = [&job](const tc::TrainEvent& e) {
      if (const auto* epoch = std::get_if<tc::TrainEpoch>(&e); epoch && job.progress) job.progress(*epoch);
    };
    callbacks.cancel = job.cancelled;
    auto out = glove::train_tactile_from_bags(job.user_id, job.serial, *dir, job.serial, job.epochs, callbacks);
    if (!out) return std::unexpected(std::move(out.error()));
    // The run builds its final model path with the same "trained_model" name, so the two must
    // change together.
    return TrainedModel{std::move(*out), *dir / "trained_model"};
  }

  std::expected<tc::ContactModelSummary, SdkError> verify(const fs::path& dir) override {
    return glove::check_trained_model(dir);
  }

  std::expected<fs::path, SdkError> promote(const std::string& user_id, const std::string& serial, SdkParamStore& store,
                                            const fs::path& trained) override {
    return glove::install_tactile_model(user_id, serial, &store, trained);
  }
};

}  // namespace

std::shared_ptr<TactileJobs> glove_tactile_jobs() { return std::make_shared<GloveTactileJobs>(); }

}  // namespace zarn::sdk::calibrate_tactile
