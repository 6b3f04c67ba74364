#pragma once
// How well the calibration poses pin each fitted joint origin down. The residuals of a fit only see
// the directions the poses observe; a direction that only the shape priors set fits with no residual
// at all however far the hand is from the priors there. The spread of each origin comes from the
// cost's curvature at the fit: the weighted cost is a sum of squared, sigma-scaled residuals, so
// half its Hessian is the information matrix J^T J of the data and the priors together, and its
// inverse the covariance of the free parameters.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zarn/gauge/algo/calibration/optimization.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

struct OriginSpread {
  std::string joint;      // the URDF joint whose origin the parameters set
  double sigma_mm = 0.0;  // one standard deviation of the origin's position, RMS over its three axes
};

struct OriginUncertainty {
  std::vector<OriginSpread> origins;  // the transmitter base, then per finger its three bones and its coil
  // The widest of them.
  std::string worst_joint;
  double worst_mm = 0.0;
};

// x: the fitted full vector; parameters held fixed or left at a bound count as known exactly.
std::expected<OriginUncertainty, Error> origin_uncertainty(const CostContext& context, std::span<const double> x,
                                                           std::span<const double> lower,
                                                           std::span<const double> upper,
                                                           std::span<const std::size_t> fixed);

}  // namespace zarn::gauge
