#pragma once
// The stages of a training run, one function each, so that each can be tested and measured alone.

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "mlp.hpp"
#include "zarn/tactile_calibrator/bag.hpp"

namespace zarn::tactile_calibrator::detail {

inline constexpr std::size_t kMinFrames = 100;
inline constexpr Eigen::Index kBatchRows = 512;
inline constexpr Eigen::Index kChunkRows = 1024;
inline constexpr int kPatience = 20;

// A failure of a training stage: its text with the causes already joined by ": ".
struct TrainFailure {
  bool cancelled = false;
  std::string text;
};
template <class T>
using Stage = std::expected<T, TrainFailure>;

// Every frame of every bag, in order. `state` holds per frame the 20 joint positions and the 20
// velocities of the live inference's rule, in double; y is the pressure with NaN as 0, m its mask.
struct Frames {
  std::size_t count = 0;
  std::vector<double> state;
  RowMatrix<float> y, m;
};
Frames assemble_frames(std::span<const TactileBag> bags);

struct Normalisation {
  std::vector<double> mean, std;  // kStateDim each; std never below 0.001
};
Normalisation state_statistics(const Frames& frames);
// The network input of every frame, built exactly as inference builds it.
RowMatrix<float> normalised_states(const Frames& frames, const Normalisation& norm);

struct DataSet {
  RowMatrix<float> x, y, m;
};

struct Split {
  DataSet train, validation;
};
// Shuffled rows: the first round(T * 0.1) for validation, the rest for training.
Split split_rows(const RowMatrix<float>& x, const Frames& frames, Rng& order);

// The early-stopping rule: an improvement is a loss below best - 1e-7; patience counts down otherwise.
struct BestTracker {
  float best = std::numeric_limits<float>::infinity();
  int patience = kPatience;
  bool improved_ever = false;

  bool update(float val_loss);  // true when this loss improved on the best
  bool exhausted() const { return patience <= 0; }
};

struct EpochLosses {
  float train_loss = 0.0F;
  float val_loss = 0.0F;
};

// The model and its optimiser over one split.
class Fitter {
  Split data_;
  Rng rng_;  // weights, input noise, dropout

 public:
  Fitter(Split split, std::uint64_t seed);
  // Shuffles the training rows with `order`, one AdamW step per batch of 512 with input noise and
  // dropout, then the validation loss.
  EpochLosses run_epoch(double lr, Rng& order);
  float validation_loss();
  const DataSet& training_set() const { return data_.train; }

  BaselineMlp<float> model;

 private:
  AdamW<float> optimiser_;
  Workspace<float> ws_;
  MlpParams<float> grads_;
  DataSet batch_;
};

// The 99th percentile (linear interpolation) of every taxel's normalised excess, floored: max(q, 1.5) + 0.5.
std::vector<float> z_thresholds(const BaselineMlp<float>& net, const RowMatrix<float>& x, const RowMatrix<float>& y);
float threshold_from(std::span<float> z_values);  // reorders its input
// 0 for a taxel with a missing reading in any frame or a range below 0.01.
std::vector<std::uint8_t> valid_mask(const RowMatrix<float>& y, const RowMatrix<float>& m);
// Mean clamped residual of every taxel in use, as inference computes the residual.
std::vector<float> bias_offsets(const BaselineMlp<float>& net, const RowMatrix<float>& x, const RowMatrix<float>& y,
                                std::span<const std::uint8_t> mask);

}  // namespace zarn::tactile_calibrator::detail
