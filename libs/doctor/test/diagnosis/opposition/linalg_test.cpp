/*
 * Checks small linear-algebra helpers on matrices whose results can be worked out by hand. It
 * covers the pseudo-inverse and the solvers built on least squares, an LU solve that returns an
 * empty result when it has no finite answer, and a clamp that changes a vector in place.
 */
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <limits>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/linalg.hpp"

namespace zarn::doctor::opposition {
namespace {

// Reads the list row by row, so it must hold at least rows * cols values: the iterator is not
// compared with the end.
LinMatrix matrix(Eigen::Index rows, Eigen::Index cols, std::initializer_list<double> values) {
  LinMatrix m(rows, cols);
  auto it = values.begin();
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < cols; ++c) m(r, c) = *it++;
  }
  return m;
}

TEST(OppositionLinalg, PinvCutsSingularValuesAtTheRelativeThreshold) {
  // 1e-20 lies far below 1e-15 times the largest singular value, 2e-15, so it must give exactly 0
  // and not its reciprocal 1e20.
  const LinMatrix p = pinv(matrix(2, 2, {2, 0, 0, 1e-20}), 1e-15);
  EXPECT_TRUE(p.isApprox(matrix(2, 2, {0.5, 0, 0, 0})));
  EXPECT_EQ(p(1, 1), 0.0);
  // A wide matrix gives its right inverse, n x m.
  const LinMatrix a = matrix(2, 3, {1, 2, 0, 0, 1, 1});
  const LinMatrix ap = pinv(a, 1e-12);
  ASSERT_EQ(ap.rows(), 3);
  ASSERT_EQ(ap.cols(), 2);
  EXPECT_TRUE((a * ap).isApprox(LinMatrix::Identity(2, 2), 1e-12));
}

TEST(OppositionLinalg, PinvSolveMinimisesTheResidualWithTheDefaultCutoff) {
  const LinMatrix a = matrix(3, 2, {1, 0, 0, 1, 1, 1});
  LinVector b(3);
  b << 1, 2, 4;
  const LinVector x = pinv_solve(a, b);
  // The normal equations' solution.
  const Eigen::Vector2d expected = (a.transpose() * a).inverse() * (a.transpose() * b);
  // Here the normal matrix is {2, 1; 1, 2} and the right side (5, 6), which gives x = (4/3, 7/3).
  // The columns are independent, so this solution is unique and lstsq must agree.
  EXPECT_TRUE(x.isApprox(expected, 1e-12));
  EXPECT_TRUE(lstsq(a, b).isApprox(x));
  // A rank-deficient system gives the minimum-norm solution.
  LinVector c(2);
  c << 2, 2;
  // Every y with y0 + y1 = 2 solves this system; the shortest is (1, 1).
  const LinVector y = pinv_solve(matrix(2, 2, {1, 1, 1, 1}), c);
  EXPECT_NEAR(y[0], 1.0, 1e-12);
  EXPECT_NEAR(y[1], 1.0, 1e-12);
}

TEST(OppositionLinalg, LuSolveRefusesSingularOrNonFiniteSystems) {
  LinMatrix b(2, 1);
  b << 1, 2;
  const auto x = lu_solve_finite(matrix(2, 2, {2, 0, 0, 4}), b);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->isApprox(matrix(2, 1, {0.5, 0.5})));
  // The second row is twice the first, so the determinant is 0.
  EXPECT_FALSE(lu_solve_finite(matrix(2, 2, {1, 2, 2, 4}), b));
  // This matrix can be inverted, but 1e300 / 1e-10 = 1e310 is beyond the range of a double.
  EXPECT_FALSE(lu_solve_finite(matrix(2, 2, {1e-10, 0, 0, 1}), matrix(2, 1, {1e300, 1})));  // overflows
}

TEST(OppositionLinalg, ClampMaxAbsScalesDownOrZeroes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Eigen::Vector2d in;
    double limit;
    Eigen::Vector2d out;
  };
  // The factor is limit / largest magnitude, applied to both entries so that the direction stays:
  // 1/4 for (3, -4). One non-finite entry zeroes the finite one too.
  const Case cases[] = {
      {{3, -4}, 1, {0.75, -1}},
      {{3, nan}, 1, {0, 0}},
      {{0.5, -0.2}, 1, {0.5, -0.2}},
      {{1e-13, 0}, 1e-14, {1e-13, 0}},  // too small to scale
      {{2, std::numeric_limits<double>::infinity()}, 5, {0, 0}},
  };
  for (const Case& c : cases) {
    Eigen::Vector2d v = c.in;
    clamp_max_abs(v, c.limit);
    EXPECT_EQ(v, c.out) << c.in.transpose();
  }
}

}  // namespace
}  // namespace zarn::doctor::opposition
