/*
 * Fits the full parameter vector by minimising `cost_gradient` with NLopt's L-BFGS, moving only
 * the parameters that are not fixed. `optimize_with_nlopt` checks the start point and the fixed
 * indices, drops the fixed entries through a `FixedProjection` and hands the shorter vector to
 * NLopt. NLopt calls `objective` back with trial points; it widens each to full length, evaluates
 * the cost and narrows the gradient again. Errors met in the callback are parked during the run
 * and reported after it, ahead of NLopt's own result code. The returned vector has full length,
 * with the fixed entries as they were in `x0`.
 */
#include "zarn/gauge/algo/calibration/optimization.hpp"

#include <nlopt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "contract.hpp"
#include "format.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"

namespace zarn::gauge {
namespace {

using fmt::shortest;

// Expects a negative code: a success code has no case here and ends in the contract violation.
std::string failure_name(nlopt_result r) {
  switch (r) {
    case NLOPT_FAILURE: return "Failure";
    case NLOPT_INVALID_ARGS: return "InvalidArgs";
    case NLOPT_OUT_OF_MEMORY: return "OutOfMemory";
    case NLOPT_ROUNDOFF_LIMITED: return "RoundoffLimited";
    case NLOPT_FORCED_STOP: return "ForcedStop";
    default: break;
  }
  contract_violation("Unknown fail state " + std::to_string(static_cast<int>(r)));
}

// Codes 1 to 6 are successes. That includes 5, the evaluation limit, so a run that uses up its
// evaluations counts as a normal result.
bool is_failure(nlopt_result r) {
  const int code = static_cast<int>(r);
  if (code > 0 && code <= 6) return false;
  if (code == 0 || code > 6) contract_violation("Unknown success state " + std::to_string(code));
  failure_name(r);  // stops on codes below -5
  return true;
}

// Holds references, so the projection, the context and the caller's `interior_error` must outlive
// the NLopt run.
struct ObjectiveData {
  const FixedProjection& projection;
  const CostContext& context;
  std::uint32_t evaluations = 0;
  std::optional<Error> objective_error;
  std::optional<Error>& interior_error;
};

// NLopt's C callback returns only a cost, so a length mismatch is stored here and the run goes on
// with a zero gradient until NLopt stops. The first error of each kind is kept; later ones do not
// replace it.
double objective(unsigned n, const double* x, double* grad, void* data) {
  auto& d = *static_cast<ObjectiveData*>(data);
  const std::vector<double> full = expand_free(d.projection, std::span<const double>(x, n));
  const CostAndGradient cg = cost_gradient(full, d.context.base, d.context.poses, d.context.sigmas, d.context.limits);
  std::vector<double> free_grad;
  if (cg.gradient.size() != d.projection.full.size()) {
    if (!d.interior_error) {
      d.interior_error = Error("full gradient length " + std::to_string(cg.gradient.size()) +
                               " does not match full vector length " + std::to_string(d.projection.full.size()));
    }
    // Zeros of the free length satisfy the length check below, so one cause does not get recorded
    // as two errors.
    free_grad.assign(d.projection.free_count, 0.0);
  } else {
    free_grad = reduce_to_free(d.projection, cg.gradient);
  }
  // Takes the count before the increment, so progress is printed at evaluations 0, 1000, 2000 and
  // so on.
  const std::uint32_t c = d.evaluations++;
  if (c % 1000 == 0) std::cerr << "[optimize] eval #" << c << ", cost = " << fmt::fixed(cg.cost, 4) << "\n";
  if (n != free_grad.size() && !d.objective_error) {
    d.objective_error = Error("objective gradient length " + std::to_string(free_grad.size()) +
                              " does not match parameter length " + std::to_string(n));
  }
  // NLopt passes null when it wants the cost alone.
  if (grad != nullptr) {
    for (unsigned i = 0; i < n; ++i) grad[i] = n == free_grad.size() ? free_grad[i] : 0.0;
  }
  return cg.cost;
}

// nlopt_opt with its destroy.
struct Optimizer {
  // Null if creation failed; `nlopt_destroy` accepts that.
  nlopt_opt opt;
  ~Optimizer() { nlopt_destroy(opt); }
};

}  // namespace

std::expected<void, Error> validate_start_point(std::span<const double> x0, std::span<const double> lower,
                                                std::span<const double> upper) {
  const auto fail = [](std::string m) { return std::unexpected(Error(std::move(m))); };
  if (x0.size() != lower.size()) {
    return fail("x0/lower length mismatch: " + std::to_string(x0.size()) + " != " + std::to_string(lower.size()));
  }
  if (x0.size() != upper.size()) {
    return fail("x0/upper length mismatch: " + std::to_string(x0.size()) + " != " + std::to_string(upper.size()));
  }
  for (std::size_t i = 0; i < x0.size(); ++i) {
    const std::string at = std::to_string(i);
    if (!std::isfinite(x0[i])) return fail("x0[" + at + "] is not finite: " + shortest(x0[i]));
    // NaN needs its own test: comparisons with it are false, so both range checks below would let
    // it through.
    if (std::isnan(lower[i])) return fail("lower[" + at + "] is NaN");
    if (std::isnan(upper[i])) return fail("upper[" + at + "] is NaN");
    if (lower[i] > upper[i]) {
      return fail("invalid bounds at index " + at + ": lower " + shortest(lower[i]) + " exceeds upper " + shortest(upper[i]));
    }
    if (x0[i] < lower[i] || x0[i] > upper[i]) {
      return fail("x0[" + at + "]=" + shortest(x0[i]) + " is outside bounds [" + shortest(lower[i]) + ", " +
                  shortest(upper[i]) + "]");
    }
  }
  return {};
}

std::expected<OptimizationResult, Error> optimize_with_nlopt(const CostContext& context, std::span<const double> x0,
                                                             std::span<const double> lower,
                                                             std::span<const double> upper,
                                                             std::span<const std::size_t> fixed) {
  // Has to come first: it establishes that the three lengths agree, which `reduce_to_free` demands
  // of the bounds further down.
  if (auto ok = validate_start_point(x0, lower, upper); !ok) return std::unexpected(ok.error());
  // `build_projection` holds the same two conditions as contracts; testing them here first turns a
  // bad index into an `Error` the caller can handle.
  std::set<std::size_t> seen;
  for (std::size_t i : fixed) {
    if (i >= x0.size()) {
      return std::unexpected(Error("fixed parameter index " + std::to_string(i) + " out of bounds for full length " +
                                   std::to_string(x0.size())));
    }
    if (!seen.insert(i).second) return std::unexpected(Error("duplicate fixed parameter index " + std::to_string(i)));
  }
  // With x0 = {1, 2, 3} and fixed = {1}, `x` becomes {1, 3}. The bounds shrink by the same mask,
  // so entry k of `x`, `lo` and `hi` belongs to the same parameter.
  const FixedProjection projection = build_projection(x0, fixed);
  std::vector<double> x = reduce_to_free(projection, x0);
  const std::vector<double> lo = reduce_to_free(projection, lower);
  const std::vector<double> hi = reduce_to_free(projection, upper);
  std::cerr << "[optimize] fixed projection: full dims=" << x0.size() << ", optimized dims=" << projection.free_count
            << ", fixed dims=" << x0.size() - projection.free_count << "\n";
  // An index in a message from this second check counts free parameters, not positions in `x0`.
  if (auto ok = validate_start_point(x, lo, hi); !ok) return std::unexpected(ok.error());

  std::optional<Error> interior_error;
  ObjectiveData data{projection, context, 0, std::nullopt, interior_error};
  Optimizer o{nlopt_create(NLOPT_LD_LBFGS, static_cast<unsigned>(x.size()))};
  if (o.opt == nullptr) return std::unexpected(Error("NLopt could not create the optimiser"));
  (void)nlopt_set_min_objective(o.opt, objective, &data);
  const auto setter = [&](nlopt_result r, std::string_view what) -> std::expected<void, Error> {
    if (r < 0) return std::unexpected(Error("NLopt rejected " + std::string(what) + ": " + failure_name(r)));
    return {};
  };
  if (auto r = setter(nlopt_set_lower_bounds(o.opt, lo.data()), "lower bounds"); !r) return std::unexpected(r.error());
  if (auto r = setter(nlopt_set_upper_bounds(o.opt, hi.data()), "upper bounds"); !r) return std::unexpected(r.error());
  // Stops once a step changes the cost by less than 1e-10 of its value, about 5e-9 at a cost of
  // 50.
  if (auto r = setter(nlopt_set_ftol_rel(o.opt, 1e-10), "relative function tolerance"); !r) return std::unexpected(r.error());
  if (auto r = setter(nlopt_set_maxeval(o.opt, 20000), "max evaluations"); !r) return std::unexpected(r.error());

  const auto start = std::chrono::steady_clock::now();
  double minimum = 0.0;
  // `x` is both the start point and the place where NLopt leaves its result.
  const nlopt_result result = nlopt_optimize(o.opt, x.data(), &minimum);
  const char* reason = nlopt_get_errmsg(o.opt);
  const std::string nlopt_reason = reason != nullptr ? reason : "";
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Stored errors go before the result code, because the zero gradient behind them can make NLopt
  // report success at a point that is no fit.
  if (interior_error) return std::unexpected(*interior_error);
  if (data.objective_error) return std::unexpected(Error("NLopt objective callback failed", *data.objective_error));
  if (is_failure(result)) {
    std::cerr << "[optimize] NLopt finished with code " << failure_name(result) << ", cost = " << fmt::fixed(minimum, 4)
              << "\n";
    // L-BFGS gives up with a generic failure when a line search stalls near the optimum; its last point is still
    // the fit, and the quality grade judges it. Only a point or cost that is not a number is no fit at all.
    const bool finite = std::isfinite(minimum) && std::ranges::all_of(x, [](double v) { return std::isfinite(v); });
    if (!finite) {
      return std::unexpected(Error("NLopt failed with code " + failure_name(result) +
                                   (nlopt_reason.empty() ? "" : ": " + nlopt_reason)));
    }
  }
  const double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
  std::cerr << "[optimize] done: " << data.evaluations << " evals in " << fmt::fixed(seconds, 2)
            << "s, final cost = " << fmt::fixed(minimum, 4) << "\n";
  return OptimizationResult{expand_free(projection, x), minimum};
}

}  // namespace zarn::gauge
