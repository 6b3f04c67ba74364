/*
 * Turns one frame of pressure and joint positions into a residual, a z score and a contact flag
 * per taxel. tactile_residual_infer predicts the pressure from the joint state, subtracts
 * prediction and bias, and smooths the result over time; tactile_binary_infer then thresholds z
 * and filters it in space and time. Both keep state between calls, so each sensor stream needs its
 * own state and its frames in time order. Negative pressure comes out as -1 in residual and z, and
 * a negative z as -1 in the flags.
 */
#include "zarn/tactile_calibrator/inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#if defined(__FAST_MATH__)
#error "inference must be built without -ffast-math: its results are bit-stable only under IEEE rules"
#endif

namespace zarn::tactile_calibrator {
namespace {

// std::clamp, keeping NaN.
template <class T>
T clamp_keep_nan(T v, T lo, T hi) {
  return v < lo ? lo : (hi < v ? hi : v);
}

}  // namespace

void compute_velocity(std::span<const double> positions, std::optional<PreviousPositions> previous,
                      std::optional<double> limit, double time, std::span<double> out) {
  // Written as a negated comparison so that a NaN limit aborts too.
  if (limit && !(*limit >= 0.0)) {
    std::fprintf(stderr, "compute_velocity: invalid limit %f\n", *limit);
    std::abort();
  }
  if (!previous) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  const double dt = time - previous->time;
  // A step of a microsecond or less, backwards or NaN, divides by 1: a move of 0.02 gives 2.0 over
  // a step of 0.01, but 0.02 over a zero step.
  const double divisor = dt > 0.000001 ? dt : 1.0;
  for (std::size_t j = 0; j < positions.size() && j < out.size() && j < previous->positions.size(); ++j) {
    double v = (positions[j] - previous->positions[j]) / divisor;
    if (limit) v = clamp_keep_nan(v, -*limit, *limit);
    out[j] = v;
  }
}

void normalise_state(std::span<const double> positions, std::span<const double> velocities,
                     std::span<const double> state_mean, std::span<const double> state_std, std::span<float> out) {
  auto feature = [&](double value, std::size_t k) {
    const double q = (value - state_mean[k]) / std::fmax(state_std[k], 0.001);  // fmax: a NaN spread counts as 0.001
    return clamp_keep_nan(static_cast<float>(q), -kFeatureClamp, kFeatureClamp);
  };
  // Positions fill the first half and velocities the second; state_mean and state_std follow the
  // same layout and need an entry for each feature.
  for (std::size_t j = 0; j < kJointCount; ++j) {
    out[j] = feature(positions[j], j);
    out[kJointCount + j] = feature(velocities[j], kJointCount + j);
  }
}

ResidualState new_residual_state(ContactModel model) {
  ResidualState s{std::move(model), std::nullopt, {}, std::nullopt, {}, {}, {}, {}, {}, {}, {}};
  s.residual.assign(kTactilePixels, 0.0F);
  s.z.assign(kTactilePixels, 0.0F);
  s.mu.assign(kTactilePixels, 0.0F);
  s.sigma.assign(kTactilePixels, 0.0F);
  s.raw.assign(kTactilePixels, 0.0F);
  s.h1.assign(kHiddenDim, 0.0F);
  s.h2.assign(kHiddenDim, 0.0F);
  return s;
}

// The next frame then counts as a first one: zero velocity and an average seeded afresh.
void reset_residual_state(ResidualState& state) {
  state.ema.reset();
  state.previous.reset();
}

std::optional<ResidualOutput> tactile_residual_infer(ResidualState& state, std::span<const float> pressure,
                                                     std::optional<std::span<const double>> joint_positions,
                                                     std::uint64_t timestamp_us) {
  // A wrong joint count is treated like a missing one rather than read out of bounds.
  if (pressure.size() != kTactilePixels || !joint_positions || joint_positions->size() != kJointCount) {
    reset_residual_state(state);
    return std::nullopt;
  }
  const auto& npz = state.model.npz;
  const std::span<const double> positions = *joint_positions;
  const double t = static_cast<double>(timestamp_us) * 0.000001;

  std::optional<PreviousPositions> previous;
  if (state.previous) previous = PreviousPositions{state.previous->positions, state.previous->time};
  // previous only views the positions inside state.previous, so the velocity must be computed
  // before that is replaced below.
  compute_velocity(positions, previous, kVelocityLimit, t, state.velocity);
  PreviousFrame frame;
  std::copy(positions.begin(), positions.end(), frame.positions.begin());
  frame.time = t;
  state.previous = frame;

  std::array<float, kStateDim> features{};
  normalise_state(positions, state.velocity, npz.state_mean, npz.state_std, features);
  state.model.network->forward_into(features, state.h1, state.h2, state.mu, state.sigma, state.raw);

  for (std::size_t m = 0; m < kTactilePixels; ++m) {
    float corrected = 0.0F;
    if (npz.valid_mask[m] != 0) {
      const float mu = state.mu[m];
      const float b = std::isfinite(mu) ? std::clamp(mu, -2.0F, 2.0F) : 0.0F;
      const float p = pressure[m];
      // NaN, infinite and negative readings leave the residual at 0. A reading of 0.9 with a
      // prediction of 0.4 gives 0.5.
      if (std::isfinite(p) && !(p < 0.0F)) corrected = std::clamp(p - b, -2.0F, 2.0F);
    }
    state.residual[m] = corrected;
  }

  if (!state.ema) {
    state.ema.emplace(kTactilePixels);
    // Seeding with the first value avoids a climb from zero. Later frames blend: an average of 1.0
    // and a new value of 2.0 give 0.4 * 2.0 + 0.6 * 1.0 = 1.4.
    for (std::size_t m = 0; m < kTactilePixels; ++m) (*state.ema)[m] = state.residual[m] - npz.bias_offset[m];
  } else {
    auto& ema = *state.ema;
    for (std::size_t m = 0; m < kTactilePixels; ++m) {
      ema[m] = (state.residual[m] - npz.bias_offset[m]) * 0.4F + ema[m] * 0.6F;
    }
  }
  const auto& ema = *state.ema;
  for (std::size_t m = 0; m < kTactilePixels; ++m) {
    // fmax: a NaN excess counts as 0, a NaN spread as 1e-6.
    state.z[m] = std::fmax(ema[m], 0.0F) / std::fmax(state.sigma[m], 0.000001F);
    // Comes after the averaging, which subtracts the bias itself; done earlier, the bias would
    // count twice. Masked taxels keep a residual of 0.
    if (npz.valid_mask[m] != 0) state.residual[m] -= npz.bias_offset[m];
  }

  ResidualOutput out{std::vector<float>(kTactilePixels), std::vector<float>(kTactilePixels)};
  for (std::size_t m = 0; m < kTactilePixels; ++m) {
    const bool negative = pressure[m] < 0.0F;
    out.residual[m] = negative ? -1.0F : state.residual[m];
    out.z[m] = negative ? -1.0F : state.z[m];
  }
  return out;
}

// A pressure span shorter than the grid leaves the remaining taxels at 0.
ResidualOutput neutral_residual_output(std::span<const float> pressure) {
  std::vector<float> values(kTactilePixels, 0.0F);
  for (std::size_t m = 0; m < kTactilePixels && m < pressure.size(); ++m) {
    if (pressure[m] < 0.0F) values[m] = -1.0F;
  }
  return {values, values};
}

TactileBinaryState new_tactile_binary_state(const ContactNpz& npz, float sensitivity) {
  TactileBinaryState s;
  s.z_threshold = npz.z_threshold;
  s.thr_scale_user = npz.thr_scale_user;
  s.sensitivity = sensitivity;
  return s;
}

std::vector<float> tactile_binary_infer(TactileBinaryState& state, std::span<const float> z) {
  // Sensitivity 2 with a user scale of 1 halves the thresholds; a zero, negative or NaN
  // sensitivity counts as 0.001.
  const float scale = state.thr_scale_user / std::fmax(state.sensitivity, 0.001F);
  const std::size_t n = std::min({kTactilePixels, z.size(), state.z_threshold.size()});
  // A z of -1 never counts as active, nor does any z against an infinite threshold.
  for (std::size_t m = 0; m < n; ++m) state.raw[m] = z[m] >= 0.0F && z[m] > scale * state.z_threshold[m];

  state.filtered.fill(false);
  for (std::size_t r = 0; r < kTactileRows; ++r) {
    for (std::size_t c = 0; c < kTactileCols; ++c) {
      const std::size_t m = r * kTactileCols + c;
      // Neighbours are read from raw and the verdict goes to filtered, so the outcome does not
      // depend on scan order.
      if (!state.raw[m]) continue;
      const std::size_t r0 = r == 0 ? 0 : r - 1, r1 = std::min(r + 1, kTactileRows - 1);
      const std::size_t c0 = c == 0 ? 0 : c - 1, c1 = std::min(c + 1, kTactileCols - 1);
      const std::size_t cells = (r1 - r0 + 1) * (c1 - c0 + 1);
      std::size_t active = 0;
      for (std::size_t rr = r0; rr <= r1; ++rr) {
        for (std::size_t cc = c0; cc <= c1; ++cc) active += state.raw[rr * kTactileCols + cc] ? 1 : 0;
      }
      // Four ninths of the window, rounded up and counting the cell itself: 4 of 9 inside, 3 of 6
      // at an edge, 2 of 4 in a corner.
      const std::size_t need = std::clamp<std::size_t>((4 * cells + 8) / 9, 1, cells);
      state.filtered[m] = active >= need;
    }
  }

  std::vector<float> out(kTactilePixels, 0.0F);
  for (std::size_t m = 0; m < kTactilePixels; ++m) {
    if (state.filtered[m]) {
      // Contact needs two filtered frames in a row, and one miss clears it; the count stops at
      // 255.
      if (state.persistence[m] < 255) ++state.persistence[m];
      state.contact[m] = state.persistence[m] >= 2;
    } else {
      state.persistence[m] = 0;
      state.contact[m] = false;
    }
    // Missing z values (a caller bug) read as "not negative".
    const float zm = m < z.size() ? z[m] : 0.0F;
    out[m] = zm < 0.0F ? -1.0F : (state.contact[m] ? 1.0F : 0.0F);
  }
  return out;
}

}  // namespace zarn::tactile_calibrator
