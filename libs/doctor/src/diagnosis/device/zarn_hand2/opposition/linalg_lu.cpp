// The square solve, in a unit of its own: Eigen's LU and SVD together make a slow unit.
#include <Eigen/LU>
#include <cstdlib>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/linalg.hpp"

namespace zarn::doctor::opposition {

std::optional<LinMatrix> lu_solve_finite(const LinMatrix& a, const LinMatrix& b) {
  if (a.rows() != a.cols() || b.rows() != a.rows()) std::abort();  // a programming error
  const Eigen::FullPivLU<LinMatrix> lu(a);
  if (!lu.isInvertible()) return std::nullopt;
  LinMatrix x = lu.solve(b);
  if (!x.allFinite()) return std::nullopt;
  return x;
}

}  // namespace zarn::doctor::opposition
