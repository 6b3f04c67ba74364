/*
 * Trains the contact model from recorded bags and hands it over to be saved. Control runs straight
 * through: the bags are validated, joined into frames, normalised and split, the network is fitted
 * epoch by epoch, and the weights of the best epoch are put back before the calibration arrays are
 * computed. A failure travels as a TrainFailure whose cancelled flag decides which error the
 * public entry point returns. Progress goes to the log and to the caller's callback, and here a
 * cancel is noticed between epochs, not within one.
 */
#include "zarn/tactile_calibrator/train.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

#include "fit.hpp"
#include "log.hpp"
#include "save.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::tactile_calibrator {
namespace fs = std::filesystem;
namespace {

using detail::Stage;
using detail::TrainFailure;

// The split and the batch order come from one stream seeded with 0; weights, noise and dropout from
// a second, so that a run is reproducible from its bags.
constexpr std::uint64_t kOrderSeed = 0;
constexpr std::uint64_t kModelSeed = 0x7A61726E;

std::unexpected<TrainFailure> failed(std::string text) { return std::unexpected(TrainFailure{false, std::move(text)}); }
std::unexpected<TrainFailure> cancelled() { return std::unexpected(TrainFailure{true, "training cancelled"}); }

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; casting the negative count to unsigned would give a huge
  // number instead.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Stage<TrainOutput> tactile_train(std::span<const TactileBag> bags, const fs::path& out_dir, std::string_view device_sn,
                                 const TrainConfig& config) {
  auto log = [&](std::string text) {
    // The text is logged first because the next line moves it into the progress event.
    detail::log(detail::LogLevel::Info, detail::kTrainTarget, text);
    if (config.progress) config.progress(TrainEvent{TrainLog{std::move(text)}});
  };
  auto cancel_asked = [&] { return config.cancel && config.cancel(); };

  if (bags.empty()) return failed("no bags provided");
  if (config.max_epoch == 0) return failed("max_epoch must be >= 1");
  for (std::size_t i = 0; i < bags.size(); ++i) {
    if (auto ok = validate_tactile_bag(bags[i]); !ok) {
      return failed(fmt::format("bag {} fails the training contract: {}", i, ok.error().display()));
    }
  }
  log(fmt::format("bags discovered: {}", bags.size()));

  const detail::Frames frames = detail::assemble_frames(bags);
  // A bag without frames passes validation, so a set of empty bags is stopped by this count.
  if (frames.count < detail::kMinFrames) {
    return failed(fmt::format("only {} frames after filtering \u2014 need \u2265100", frames.count));
  }
  log(fmt::format("loaded T={}  bags={}", frames.count, bags.size()));

  const detail::Normalisation norm = detail::state_statistics(frames);
  const detail::RowMatrix<float> x = detail::normalised_states(frames, norm);
  // The split draws from this stream first and the epochs go on drawing from it, so a change in
  // how the split draws also changes the batch order.
  detail::Rng order(kOrderSeed);
  detail::Split split = detail::split_rows(x, frames, order);
  log(fmt::format("split tr={} va={}", split.train.x.rows(), split.validation.x.rows()));

  detail::Fitter fitter(std::move(split), kModelSeed);
  log(fmt::format("fit start max_epoch={}", config.max_epoch));
  detail::BestTracker tracker;
  std::optional<detail::MlpParams<float>> best_state;
  std::uint32_t epochs = 0;
  for (std::uint32_t e = 0; e < config.max_epoch; ++e) {
    if (cancel_asked()) return cancelled();
    // Cosine decay: with max_epoch 100 the rate is 1e-3 at e = 0, 5.05e-4 at e = 50 and just above
    // 1e-5 at e = 99.
    const double lr = 1e-5 + 4.95e-4 * (1.0 + std::cos(std::numbers::pi * e / config.max_epoch));
    const auto losses = fitter.run_epoch(lr, order);
    // This has to be a copy, because the next epoch goes on changing the fitter's parameters.
    if (tracker.update(losses.val_loss)) best_state = fitter.model.params;
    epochs = e + 1;
    if (config.progress) {
      config.progress(TrainEvent{TrainEpoch{e + 1, config.max_epoch, losses.train_loss, losses.val_loss, tracker.best,
                                            tracker.patience, lr}});
    }
    if (tracker.exhausted()) {
      log(fmt::format("early-stop at epoch {}", e + 1));
      break;
    }
  }
  // Catches a cancel that came during the last epoch or the one that stopped early.
  if (cancel_asked()) return cancelled();
  // Without a finite validation loss there is no model worth keeping.
  if (!best_state) {
    return failed(fmt::format("validation loss never became finite in {} epoch(s) (last best {}); the model is not saved",
                              epochs, tracker.best));
  }
  // The thresholds, the bias offsets and the save below read fitter.model, which until here holds
  // the last epoch's weights, not the best ones.
  fitter.model.params = std::move(*best_state);
  log("fit done");

  detail::CalibrationArrays arrays;
  log("computing z_threshold");
  // x holds the training and the validation rows, so the arrays are computed over both.
  arrays.z_threshold = detail::z_thresholds(fitter.model, x, frames.y);
  log("computing valid_mask");
  arrays.valid_mask = detail::valid_mask(frames.y, frames.m);
  log("computing bias_offset");
  arrays.bias_offset = detail::bias_offsets(fitter.model, x, frames.y, arrays.valid_mask);
  arrays.state_mean = norm.mean;
  arrays.state_std = norm.std;

  if (auto saved = detail::save_trained_model(out_dir, device_sn, arrays, fitter.model.params, config, unix_seconds(), log);
      !saved) {
    return std::unexpected(saved.error());
  }

  TrainOutput out;
  out.weights_path = out_dir / kContactSafetensors;
  out.npz_path = out_dir / kContactNpz;
  out.alive_taxels = static_cast<std::uint64_t>(std::count(arrays.valid_mask.begin(), arrays.valid_mask.end(), 1));
  out.epochs = epochs;
  out.best_val = tracker.best;
  // With 743 of 744 taxels alive this is 1 * 100 / 744, logged as 0.1%. The unsigned subtraction
  // relies on the mask having one entry per taxel.
  out.dead_pct = static_cast<float>(kTactilePixels - out.alive_taxels) * 100.0F / static_cast<float>(kTactilePixels);
  log(fmt::format("saved (alive {}/{} taxels, dead {:.1f}%, epochs {}, best_val {:.4f})", out.alive_taxels,
                  kTactilePixels, out.dead_pct, out.epochs, out.best_val));
  return out;
}

}  // namespace

Result<TrainOutput> train_contact_model(std::span<const TactileBag> bags, const fs::path& out_dir,
                                        std::string_view device_sn, const TrainConfig& config) {
  auto out = tactile_train(bags, out_dir, device_sn, config);
  if (out) return std::move(*out);
  if (out.error().cancelled) return std::unexpected(TactileCalibratorError::training_cancelled());
  return std::unexpected(TactileCalibratorError::train(out.error().text));
}

}  // namespace zarn::tactile_calibrator
