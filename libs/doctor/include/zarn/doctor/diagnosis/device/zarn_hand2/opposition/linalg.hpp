#pragma once
// The small dense linear algebra of the opposition controller: pseudo-inverse with a relative cut-off, least
// squares through it, a square solve that refuses singular systems, and a norm clamp. Matrices are at most 12 x 12
// and live on the stack.

#include <Eigen/Core>
#include <optional>

namespace zarn::doctor::opposition {

using LinMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 12, 12>;
using LinVector = Eigen::Matrix<double, Eigen::Dynamic, 1, Eigen::ColMajor, 12, 1>;

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

// n x m; singular values not above rcond x the largest give 0; zeros when the decomposition fails.
LinMatrix pinv(const LinMatrix& a, double rcond);
// x minimising |a x - b|, without forming the pseudo-inverse; rcond defaults to max(m, n) x the machine epsilon.
LinVector pinv_solve(const LinMatrix& a, const LinVector& b, std::optional<double> rcond = std::nullopt);
// Least squares the way the controller asks for it: pinv_solve with the default cut-off.
inline LinVector lstsq(const LinMatrix& a, const LinVector& b) { return pinv_solve(a, b); }
// None when a is singular or the solution is not finite.
std::optional<LinMatrix> lu_solve_finite(const LinMatrix& a, const LinMatrix& b);

// Any non-finite element zeroes the whole vector; otherwise a largest absolute element beyond the limit (and above
// 1e-12) scales the vector down to it.
template <class Derived>
void clamp_max_abs(Eigen::MatrixBase<Derived>& v, double limit) {
  if (!v.allFinite()) {
    v.setZero();
    return;
  }
  const double m = v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff();
  if (limit >= m || m <= 1e-12) return;
  v *= limit / m;
}

}  // namespace zarn::doctor::opposition
