#pragma once
// Per-frame inference of the contact model: the baseline-corrected residual and its normalised
// excess z, and the binary contact map with its spatial vote and two-frame persistence.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/loader.hpp"

namespace zarn::tactile_calibrator {

inline constexpr double kVelocityLimit = 50.0;
inline constexpr float kFeatureClamp = 5.0F;

struct PreviousPositions {
  std::span<const double> positions;
  double time = 0.0;  // seconds
};

// (position - previous) / dt, dividing by 1.0 when dt is not above 1e-6; zero without a previous
// frame; clamped to [-limit, limit] when a limit is given (NaN stays NaN). A negative or NaN limit is
// a programming error. `out` and the previous positions have the length of `positions`.
void compute_velocity(std::span<const double> positions, std::optional<PreviousPositions> previous,
                      std::optional<double> limit, double time, std::span<double> out);

// The network input: per feature (value - mean) / max(std, 0.001) in double, then as float clamped to
// [-5, 5] (NaN stays NaN). Training and inference both build their features here.
void normalise_state(std::span<const double> positions, std::span<const double> velocities,
                     std::span<const double> state_mean, std::span<const double> state_std, std::span<float> out);

struct PreviousFrame {
  std::array<double, kJointCount> positions{};
  double time = 0.0;
};

// One per glove; owned by its caller, which runs one frame at a time.
struct ResidualState {
  ContactModel model;
  std::optional<PreviousFrame> previous;
  std::array<double, kJointCount> velocity{};
  std::optional<std::vector<float>> ema;
  std::vector<float> residual, z;
  std::vector<float> mu, sigma, h1, h2, raw;  // the network's working buffers
};

struct ResidualOutput {
  std::vector<float> residual;
  std::vector<float> z;
};

ResidualState new_residual_state(ContactModel model);
void reset_residual_state(ResidualState& state);

// nullopt (and the history cleared) unless there are 744 pressure values and 20 joint positions.
// Outputs are -1.0 for a taxel whose pressure is negative.
std::optional<ResidualOutput> tactile_residual_infer(ResidualState& state, std::span<const float> pressure,
                                                     std::optional<std::span<const double>> joint_positions,
                                                     std::uint64_t timestamp_us);

// Residual and z of a frame that is published without running the model: -1.0 where the pressure is
// negative, 0.0 elsewhere.
ResidualOutput neutral_residual_output(std::span<const float> pressure);

struct TactileBinaryState {
  std::vector<float> z_threshold;
  std::array<bool, kTactilePixels> raw{};
  std::array<bool, kTactilePixels> filtered{};
  std::array<bool, kTactilePixels> contact{};
  std::array<std::uint8_t, kTactilePixels> persistence{};
  float thr_scale_user = 1.0F;
  float sensitivity = 1.0F;
};

// The caller supplies the sensitivity already resolved (default 1.0, clamped to 0.5 ... 3.0).
TactileBinaryState new_tactile_binary_state(const ContactNpz& npz, float sensitivity);

// 744 values: -1.0 where z is negative, else 1.0 for contact and 0.0 for none.
std::vector<float> tactile_binary_infer(TactileBinaryState& state, std::span<const float> z);

}  // namespace zarn::tactile_calibrator
