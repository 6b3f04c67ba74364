// The NLopt functions the project calls, loaded from the system's NLopt the first time one is called.
//
// Only the glove's calibrations optimise; these definitions take the library's place at link time, and each
// forwards to the library's own function.
#include <nlopt.h>

#include "on_demand/library.hpp"

#define REAL(name) ZARN_ON_DEMAND("libnlopt.so.0", name)

extern "C" {

nlopt_opt nlopt_create(nlopt_algorithm a0, unsigned a1) {
  REAL(nlopt_create);
  return real(a0, a1);
}

void nlopt_destroy(nlopt_opt a0) {
  REAL(nlopt_destroy);
  real(a0);
}

nlopt_result nlopt_optimize(nlopt_opt a0, double* a1, double* a2) {
  REAL(nlopt_optimize);
  return real(a0, a1, a2);
}

nlopt_result nlopt_set_min_objective(nlopt_opt a0, nlopt_func a1, void* a2) {
  REAL(nlopt_set_min_objective);
  return real(a0, a1, a2);
}

const char* nlopt_get_errmsg(nlopt_opt a0) {
  REAL(nlopt_get_errmsg);
  return real(a0);
}

nlopt_result nlopt_set_lower_bounds(nlopt_opt a0, const double* a1) {
  REAL(nlopt_set_lower_bounds);
  return real(a0, a1);
}

nlopt_result nlopt_set_upper_bounds(nlopt_opt a0, const double* a1) {
  REAL(nlopt_set_upper_bounds);
  return real(a0, a1);
}

nlopt_result nlopt_set_ftol_rel(nlopt_opt a0, double a1) {
  REAL(nlopt_set_ftol_rel);
  return real(a0, a1);
}

nlopt_result nlopt_set_maxeval(nlopt_opt a0, int a1) {
  REAL(nlopt_set_maxeval);
  return real(a0, a1);
}

}  // extern "C"
