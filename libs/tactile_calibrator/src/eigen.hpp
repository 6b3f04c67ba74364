#pragma once
// The one way this library includes Eigen. Eigen's checks stay armed in optimised builds, and with
// them its heap guard: the live inference path promises not to allocate, and a test holds it to
// that with Eigen::internal::set_is_malloc_allowed(false). Every file that includes Eigen must do
// so through here, so that all of them see the same definitions.

#if defined(__FAST_MATH__)
#error "the contact model must be built without -ffast-math: its results are bit-stable only under IEEE rules"
#endif

#ifdef eigen_assert
#error "include Eigen only through eigen.hpp"
#endif

#define EIGEN_RUNTIME_NO_MALLOC
#define eigen_assert(x) ((x) ? static_cast<void>(0) : ::zarn::tactile_calibrator::detail::eigen_check_failed(#x, __FILE__, __LINE__))

namespace zarn::tactile_calibrator::detail {
[[noreturn]] void eigen_check_failed(const char* condition, const char* file, int line);
}  // namespace zarn::tactile_calibrator::detail

#include <Eigen/Core>
#include <type_traits>

namespace zarn::tactile_calibrator::detail {

template <class S>
using RowMatrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class S>
using RowVector = Eigen::Matrix<S, 1, Eigen::Dynamic>;
// Rows of a matrix passed without copying; never deduced, so that callers can pass blocks and maps.
template <class S>
using ConstRows = std::type_identity_t<Eigen::Ref<const RowMatrix<S>>>;

}  // namespace zarn::tactile_calibrator::detail
