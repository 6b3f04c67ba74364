/*
 * Prints a failed Eigen check with its source position to stderr and aborts, so control never
 * returns.
 */
#include "eigen.hpp"

#include <cstdio>
#include <cstdlib>

namespace zarn::tactile_calibrator::detail {

void eigen_check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: Eigen check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace zarn::tactile_calibrator::detail
