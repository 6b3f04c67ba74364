#pragma once
// The calibration fit: NLopt's bound-constrained low-storage BFGS over the free entries of the
// decision vector, with the fixed parameters projected out. Progress goes to standard error.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "zarn/gauge/algo/cost.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

struct CostContext {
  const HandModel& base;
  std::span<const CalibPose> poses;
  const CostSigmas& sigmas;
  const JointLimits& limits;
};

struct OptimizationResult {
  std::vector<double> x;  // the full vector
  double cost = 0.0;
};

// Lengths agree, values finite and within their bounds, bounds ordered.
std::expected<void, Error> validate_start_point(std::span<const double> x0, std::span<const double> lower,
                                                std::span<const double> upper);

// A run that NLopt ends with a failure code is an error naming NLopt's reason.
std::expected<OptimizationResult, Error> optimize_with_nlopt(const CostContext& context, std::span<const double> x0,
                                                             std::span<const double> lower,
                                                             std::span<const double> upper,
                                                             std::span<const std::size_t> fixed);

}  // namespace zarn::gauge
