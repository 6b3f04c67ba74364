#pragma once
// The calibration's decision vector: the 61 hand parameters (HandModel::to_vec layout) followed by
// 21 joint angles per calibration pose; its bounds, the parameters held fixed, the projection onto
// the free entries that the optimiser sees, and the check for parameters left at a bound.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

inline constexpr std::size_t NUM_PARAMS = kNumParams;
// Index of pose k's first angle in the decision vector.
constexpr std::size_t pose_angle_offset(std::size_t pose) { return NUM_PARAMS + 21 * pose; }

// meta_pos x and z of every finger never change in calibration.
inline constexpr std::array<std::size_t, 10> kFixedParams = {6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

// "emf_tx_pos.x", ..., "index.bones.middle", ...; "unknown" outside 0..60.
std::string param_name(std::size_t index);
// "rad" for the coil rotations of a finger block, "mm" otherwise.
std::string_view param_unit(std::size_t index);

struct Bounds {
  std::vector<double> lower;
  std::vector<double> upper;
};

// Bounds of the 61 hand parameters around the initial ones.
std::expected<Bounds, Error> default_bounds(std::span<const double> initial);

struct FixedProjection {
  std::vector<double> full;  // the values kept at the fixed entries
  std::vector<bool> fixed;
  std::size_t free_count = 0;
};

// Fixed indices must be distinct and inside the vector (a defect otherwise; the optimiser checks).
FixedProjection build_projection(std::span<const double> full, std::span<const std::size_t> fixed);
std::vector<double> reduce_to_free(const FixedProjection& projection, std::span<const double> full);
std::vector<double> expand_free(const FixedProjection& projection, std::span<const double> free);

struct BoundHit {
  std::string name;
  std::string status;  // "fail"
  std::string unit;
  std::string detail;  // "lower [lo, hi]" or "upper [lo, hi]"
  double value = 0.0;
  double margin = 0.0;
};

std::optional<BoundHit> bound_hit(std::span<const double> x, std::span<const double> lower,
                                  std::span<const double> upper, std::size_t index);
// The finger parameters (6 up to 60) within 1e-7 of a bound; the transmitter pose is never reported.
std::vector<BoundHit> collect_bound_hits(std::span<const double> x, std::span<const double> lower,
                                         std::span<const double> upper);

}  // namespace zarn::gauge
