// GCC 12 takes the triangular product inside Eigen's Householder QR for a read of an uninitialised value (a
// false positive of the bounded-size matrices).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/linalg.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

namespace zarn::doctor::opposition {
namespace {

// Householder QR as the preconditioner: with the column-pivoting one, the full-U-and-V decomposition took this
// unit past its compile budget, for no accuracy these small, well-scaled systems need.
using Svd = Eigen::JacobiSVD<LinMatrix, Eigen::HouseholderQRPreconditioner>;

// The inverted singular values after the cut-off, or none when the decomposition did not converge.
std::optional<LinVector> inverted_values(const Svd& svd, double rcond) {
  if (svd.info() != Eigen::Success) return std::nullopt;
  const auto& s = svd.singularValues();
  double smax = 0;
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (!std::isnan(s[i])) smax = std::max(smax, s[i]);
  }
  const double cutoff = rcond * smax;
  LinVector inv = LinVector::Zero(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) {
    if (s[i] > cutoff) inv[i] = 1.0 / s[i];
  }
  return inv;
}

}  // namespace

LinMatrix pinv(const LinMatrix& a, double rcond) {
  const Svd svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const auto inv = inverted_values(svd, rcond);
  if (!inv) return LinMatrix::Zero(a.cols(), a.rows());
  const Eigen::Index k = inv->size();
  return svd.matrixV().leftCols(k) * inv->asDiagonal() * svd.matrixU().leftCols(k).transpose();
}

LinVector pinv_solve(const LinMatrix& a, const LinVector& b, std::optional<double> rcond) {
  const double cut =
      rcond.value_or(static_cast<double>(std::max(a.rows(), a.cols())) * kMachineEpsilon);
  const Svd svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const auto inv = inverted_values(svd, cut);
  if (!inv) return LinVector::Zero(a.cols());
  const Eigen::Index k = inv->size();
  const LinVector ub = svd.matrixU().leftCols(k).transpose() * b;
  return svd.matrixV().leftCols(k) * inv->cwiseProduct(ub);
}

}  // namespace zarn::doctor::opposition
