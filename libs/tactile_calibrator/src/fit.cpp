/*
 * Turns recorded bags into training matrices, fits the network on them, and derives the per-taxel
 * tables that go with a fitted model. The frames' statistics normalise the states, and the
 * normalised rows are split before a Fitter takes them. Features come from inference's own
 * compute_velocity and normalise_state, so training and live use share one rule. A missing reading
 * travels as a zero in y with a zero in m. Shuffles draw from the caller's generator, while
 * weights, noise and dropout draw from the Fitter's.
 */
#include "fit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "zarn/tactile_calibrator/inference.hpp"

namespace zarn::tactile_calibrator::detail {
namespace {

constexpr float kInputNoise = 0.1F;
constexpr float kDropout = 0.2F;
constexpr float kInitialSigma = 0.2F;

// Rows [begin, begin + n) of x through the network in evaluation mode, chunk by chunk.
template <class F>
void for_each_chunk(const BaselineMlp<float>& net, const RowMatrix<float>& x, F&& f) {
  // One workspace serves every chunk, so f must take what it needs from ws before the next forward
  // overwrites it. For 2500 rows the chunks hold 1024, 1024 and 452.
  Workspace<float> ws;
  for (Eigen::Index begin = 0; begin < x.rows(); begin += kChunkRows) {
    const Eigen::Index n = std::min(kChunkRows, x.rows() - begin);
    forward(net, x.middleRows(begin, n), ws, false);
    f(begin, n, ws);
  }
}

}  // namespace

Frames assemble_frames(std::span<const TactileBag> bags) {
  Frames f;
  for (const auto& bag : bags) f.count += bag.frames;
  const auto rows = static_cast<Eigen::Index>(f.count);
  f.state.resize(f.count * kStateDim);
  f.y.resize(rows, kTactilePixels);
  f.m.resize(rows, kTactilePixels);

  std::size_t row = 0;
  for (const auto& bag : bags) {
    for (std::size_t t = 0; t < bag.frames; ++t, ++row) {
      const std::span<const double> q(bag.qpos.data() + t * kJointCount, kJointCount);
      double* state = f.state.data() + row * kStateDim;
      std::copy(q.begin(), q.end(), state);
      // The first frame of every bag has no history; the rule is inference's, clamp included.
      std::optional<PreviousPositions> previous;
      if (t > 0) previous = PreviousPositions{{bag.qpos.data() + (t - 1) * kJointCount, kJointCount}, bag.t[t - 1]};
      compute_velocity(q, previous, kVelocityLimit, bag.t[t], {state + kJointCount, kJointCount});

      const float* p = bag.pressure.data() + t * kTactilePixels;
      for (std::size_t k = 0; k < kTactilePixels; ++k) {
        const bool measured = !std::isnan(p[k]);
        // The placeholder has to be a number: the loss multiplies by the mask, and NaN times zero
        // is still NaN.
        f.y(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(k)) = measured ? p[k] : 0.0F;
        f.m(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(k)) = measured ? 1.0F : 0.0F;
      }
    }
  }
  return f;
}

// Takes the population deviation (divides by the frame count) and needs at least one frame, since
// zero frames make the mean 0/0.
Normalisation state_statistics(const Frames& frames) {
  Normalisation n{std::vector<double>(kStateDim, 0.0), std::vector<double>(kStateDim, 0.0)};
  const auto t = static_cast<double>(frames.count);
  // Over the values as single-precision features, accumulated in double.
  auto value = [&](std::size_t row, std::size_t k) { return static_cast<double>(static_cast<float>(frames.state[row * kStateDim + k])); };
  for (std::size_t k = 0; k < kStateDim; ++k) {
    double sum = 0.0;
    for (std::size_t r = 0; r < frames.count; ++r) sum += value(r, k);
    const double mean = sum / t;
    double sq = 0.0;
    for (std::size_t r = 0; r < frames.count; ++r) sq += (value(r, k) - mean) * (value(r, k) - mean);
    n.mean[k] = mean;
    // A joint that never moves has a sum of squares of 0, which gives 0.001 here, so dividing by
    // it stays finite.
    n.std[k] = std::max(std::sqrt(sq / t) + 1e-8, 0.001);
  }
  return n;
}

RowMatrix<float> normalised_states(const Frames& frames, const Normalisation& norm) {
  RowMatrix<float> x(static_cast<Eigen::Index>(frames.count), static_cast<Eigen::Index>(kStateDim));
  for (std::size_t r = 0; r < frames.count; ++r) {
    const double* s = frames.state.data() + r * kStateDim;
    normalise_state({s, kJointCount}, {s + kJointCount, kJointCount}, norm.mean, norm.std,
                    {x.data() + r * kStateDim, kStateDim});
  }
  return x;
}

// Applies one shuffled index to x, y and m alike, so a row keeps its own target and mask; x must
// therefore have its rows in the order of frames.
Split split_rows(const RowMatrix<float>& x, const Frames& frames, Rng& order) {
  std::vector<std::int64_t> index(frames.count);
  std::iota(index.begin(), index.end(), 0);
  order.shuffle(std::span(index));
  // 1234 frames give 123 validation rows and 1111 training rows; with fewer than 5 frames the
  // validation set is empty.
  const auto m = static_cast<std::size_t>(std::round(static_cast<double>(frames.count) * 0.1));
  auto take = [&](std::size_t begin, std::size_t end) {
    DataSet d{RowMatrix<float>(static_cast<Eigen::Index>(end - begin), x.cols()),
              RowMatrix<float>(static_cast<Eigen::Index>(end - begin), frames.y.cols()),
              RowMatrix<float>(static_cast<Eigen::Index>(end - begin), frames.m.cols())};
    for (std::size_t i = begin; i < end; ++i) {
      const auto dst = static_cast<Eigen::Index>(i - begin);
      d.x.row(dst) = x.row(index[i]);
      d.y.row(dst) = frames.y.row(index[i]);
      d.m.row(dst) = frames.m.row(index[i]);
    }
    return d;
  };
  return {take(m, frames.count), take(0, m)};
}

bool BestTracker::update(float val_loss) {
  if (val_loss < best - 1e-7F) {  // NaN never qualifies
    best = val_loss;
    patience = kPatience;
    improved_ever = true;
    return true;
  }
  // After 20 losses in a row without improvement patience reaches 0 and exhausted() turns true.
  --patience;
  return false;
}

namespace {
BaselineMlp<float> initial_model(Rng& rng) {
  auto net = BaselineMlp<float>::create(kStateDim, kTactilePixels, kSigmaMin, kDropout, rng);
  init_log_sigma_head(net, kSigmaMin, kInitialSigma, rng);
  return net;
}
}  // namespace

// Members are initialised in declaration order, not in the order of this list: rng_ has to be
// declared before model, which draws from it, and model before optimiser_ and grads_, which are
// built from its parameters.
Fitter::Fitter(Split split, std::uint64_t seed)
    : data_(std::move(split)),
      rng_(seed),
      model(initial_model(rng_)),
      optimiser_(model.params, AdamWConfig{}),
      grads_(model.params.zeros_like()) {}

// The training loss is the plain mean of the batch losses, each taken with noise and dropout
// before its own step, whereas the validation loss comes from the finished epoch's weights without
// either. At least one training row is needed, or the mean is 0/0.
EpochLosses Fitter::run_epoch(double lr, Rng& order) {
  optimiser_.set_learning_rate(lr);
  const auto n = static_cast<std::uint32_t>(data_.train.x.rows());
  std::vector<std::uint32_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0U);
  order.shuffle(std::span(positions));

  float sum = 0.0F;
  std::uint32_t batches = 0;
  const Eigen::Index hidden = model.params.fc1.bias.size();
  for (std::uint32_t begin = 0; begin < n; begin += kBatchRows) {
    const Eigen::Index rows = std::min<Eigen::Index>(kBatchRows, n - begin);
    batch_.x.resize(rows, data_.train.x.cols());
    batch_.y.resize(rows, data_.train.y.cols());
    batch_.m.resize(rows, data_.train.m.cols());
    for (Eigen::Index r = 0; r < rows; ++r) {
      const auto src = positions[begin + static_cast<std::uint32_t>(r)];
      batch_.x.row(r) = data_.train.x.row(src);
      batch_.y.row(r) = data_.train.y.row(src);
      batch_.m.row(r) = data_.train.m.row(src);
    }
    // Noise goes onto the batch's copy, so the stored training rows stay unchanged and each epoch
    // sees a fresh draw.
    for (Eigen::Index i = 0; i < batch_.x.size(); ++i) batch_.x.data()[i] += kInputNoise * static_cast<float>(rng_.normal());

    // These steps depend on their order: forward takes no generator, so the dropout draw must
    // already be in ws_, and backward gets neither targets nor mask, so the loss call must run
    // before it.
    draw_dropout(ws_, rows, hidden, model.dropout, rng_);
    forward(model, batch_.x, ws_, true);
    sum += contact_nll_loss_backward(ws_, batch_.y, batch_.m);
    backward(model, batch_.x, ws_, true, grads_);
    optimiser_.step(model.params, grads_);
    ++batches;
  }
  return {sum / static_cast<float>(batches), validation_loss()};
}

// Averages |y - mu| / sigma + log(sigma) over the measured readings, the Laplace negative
// log-likelihood without its constant. An error of 0.2 at sigma 0.2 gives 1 - 1.61 = -0.61, so
// negative losses are normal. With nothing measured the result is 0.
float Fitter::validation_loss() {
  // In chunks, to bound memory; the sums are those of one pass over the whole set.
  double total = 0.0, measured = 0.0;
  const auto& val = data_.validation;
  for_each_chunk(model, val.x, [&](Eigen::Index begin, Eigen::Index n, Workspace<float>& ws) {
    const auto y = val.y.middleRows(begin, n).array();
    const auto m = val.m.middleRows(begin, n).array();
    const auto s = ws.sigma.array();
    total += static_cast<double>((m * ((y - ws.mu.array()).abs() / s + s.log())).sum());
    measured += static_cast<double>(m.sum());
  });
  return static_cast<float>(total / (measured + 1e-8));
}

// Needs a non-empty span without NaN, which would break the ordering. For 150 values pos is
// 147.51, so q lies 0.51 of the way from the value at index 147 to the one at 148 in sorted order.
float threshold_from(std::span<float> z) {
  const std::size_t t = z.size();
  const float pos = static_cast<float>(t - 1) * 0.99F;
  const auto i = static_cast<std::size_t>(std::floor(pos));
  const std::size_t j = std::min(i + 1, t - 1);
  const float f = pos - static_cast<float>(i);
  // The i-th and j-th values of the ascending order.
  std::nth_element(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(i), z.end());
  const float zi = z[i];
  // After nth_element the values past i are no smaller than z[i], so their minimum is the next
  // value in order and no full sort is needed.
  const float zj = j == i ? zi : *std::min_element(z.begin() + static_cast<std::ptrdiff_t>(i) + 1, z.end());
  const float q = f * zj + (1.0F - f) * zi;
  // A q of 1.0 gives 2.0 and a q of 3.2 gives 3.7, so no threshold falls below 2.
  return std::max(q, 1.5F) + 0.5F;
}

std::vector<float> z_thresholds(const BaselineMlp<float>& net, const RowMatrix<float>& x, const RowMatrix<float>& y) {
  // Taxel-major, so that each taxel's values are contiguous for the percentile.
  Eigen::MatrixXf z(x.rows(), y.cols());
  for_each_chunk(net, x, [&](Eigen::Index begin, Eigen::Index n, Workspace<float>& ws) {
    // excess is an unevaluated Eigen expression that reads ws.mu only when the next line assigns
    // it. Readings below mu count as 0.
    const auto excess = (y.middleRows(begin, n).array() - ws.mu.array()).max(0.0F);
    z.middleRows(begin, n) = (excess / ws.sigma.array().max(1e-6F)).matrix();
  });
  // A NaN from the network must not reach the sort; it counts as no excess.
  z = z.unaryExpr([](float v) { return std::isnan(v) ? 0.0F : v; });
  std::vector<float> out(static_cast<std::size_t>(y.cols()));
  for (Eigen::Index p = 0; p < y.cols(); ++p) out[static_cast<std::size_t>(p)] = threshold_from({z.col(p).data(), static_cast<std::size_t>(z.rows())});
  return out;
}

std::vector<std::uint8_t> valid_mask(const RowMatrix<float>& y, const RowMatrix<float>& m) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(y.cols()), 1);
  for (Eigen::Index p = 0; p < y.cols(); ++p) {
    // Tested before the range, because the zero that stands for a missing reading can distort the
    // minimum or maximum.
    if ((m.col(p).array() < 0.5F).any()) {
      mask[static_cast<std::size_t>(p)] = 0;
    } else if (y.col(p).maxCoeff() - y.col(p).minCoeff() < 0.01F) {
      mask[static_cast<std::size_t>(p)] = 0;
    }
  }
  return mask;
}

std::vector<float> bias_offsets(const BaselineMlp<float>& net, const RowMatrix<float>& x, const RowMatrix<float>& y,
                                std::span<const std::uint8_t> mask) {
  const auto taxels = static_cast<std::size_t>(y.cols());
  std::vector<double> sum(taxels, 0.0);
  std::vector<std::uint64_t> count(taxels, 0);
  for_each_chunk(net, x, [&](Eigen::Index begin, Eigen::Index n, Workspace<float>& ws) {
    for (Eigen::Index r = 0; r < n; ++r) {
      for (std::size_t p = 0; p < taxels; ++p) {
        const float target = y(begin + r, static_cast<Eigen::Index>(p));
        // Readings for which inference sets a zero residual are left out, not averaged in as
        // zeros, so they do not pull the offset towards zero.
        if (mask[p] != 1 || !std::isfinite(target) || target < 0.0F) continue;
        const float mu = ws.mu(r, static_cast<Eigen::Index>(p));
        const float c = std::isfinite(mu) ? std::clamp(mu, -2.0F, 2.0F) : 0.0F;
        // A reading of 3.5 against a prediction of 0.5 leaves 3, counted as 2, which limits the
        // pull of one outlier.
        sum[p] += std::clamp(target - c, -2.0F, 2.0F);
        ++count[p];
      }
    }
  });
  std::vector<float> out(taxels, 0.0F);
  for (std::size_t p = 0; p < taxels; ++p) {
    if (count[p] != 0) out[p] = static_cast<float>(sum[p] / static_cast<double>(count[p]));
  }
  return out;
}

}  // namespace zarn::tactile_calibrator::detail
