/*
 * Computes both hidden layers and the two output heads for a batch in one pass, writing into
 * matrices the caller has already sized and leaving every intermediate there for back-propagation.
 */
#include "mlp_kernel.hpp"

namespace zarn::tactile_calibrator::detail {

template <class S>
void forward(const MlpView<S>& net, const Eigen::Ref<const RowMatrix<S>>& x, Activations<S>& out,
             const DropoutScales<S>* dropout) {
  const auto relu_op = [](S v) { return relu(v); };
  // Samples are rows and weights are [outputs, inputs], hence the transpose. noalias writes
  // straight into the output, which must not overlap x or the weights.
  out.h1.noalias() = x * net.fc1.weight.transpose();
  out.h1.rowwise() += net.fc1.bias;
  out.h1 = out.h1.unaryExpr(relu_op);
  if (dropout != nullptr) out.h1.array() *= dropout->h1.array();

  out.h2.noalias() = out.h1 * net.fc2.weight.transpose();
  out.h2.rowwise() += net.fc2.bias;
  out.h2 = out.h2.unaryExpr(relu_op);
  if (dropout != nullptr) out.h2.array() *= dropout->h2.array();

  out.mu.noalias() = out.h2 * net.mu_head.weight.transpose();
  out.mu.rowwise() += net.mu_head.bias;
  out.raw.noalias() = out.h2 * net.log_sigma_head.weight.transpose();
  out.raw.rowwise() += net.log_sigma_head.bias;
  const S floor = net.sigma_min;
  // Raw is kept beside sigma because the loss gradient needs it; raw = 0 gives ln 2 + floor.
  out.sigma = out.raw.unaryExpr([floor](S r) { return softplus_sigma(r, floor); });
}

template void forward<float>(const MlpView<float>&, const Eigen::Ref<const RowMatrix<float>>&, Activations<float>&,
                             const DropoutScales<float>*);
template void forward<double>(const MlpView<double>&, const Eigen::Ref<const RowMatrix<double>>&,
                              Activations<double>&, const DropoutScales<double>*);

}  // namespace zarn::tactile_calibrator::detail
