#pragma once
// The contact network's forward pass over a batch of rows, shared by the live form (one row, float)
// and training (batches, float; double for gradient checks).

#include "eigen.hpp"

namespace zarn::tactile_calibrator::detail {

template <class S>
struct DenseView {
  Eigen::Map<const RowMatrix<S>> weight;  // [outputs, inputs]
  Eigen::Map<const RowVector<S>> bias;    // [outputs]
};

template <class S>
struct MlpView {
  DenseView<S> fc1, fc2, mu_head, log_sigma_head;
  S sigma_min;
};

// Outputs, [rows, width] each. h1 and h2 hold the activations after ReLU (and dropout).
template <class S>
struct Activations {
  Eigen::Ref<RowMatrix<S>> h1, h2, mu, raw, sigma;
};

// Per-element factors of dropout: 0 for a dropped unit, 1 / (1 - p) for a kept one.
template <class S>
struct DropoutScales {
  Eigen::Ref<const RowMatrix<S>> h1, h2;
};

template <class S>
void forward(const MlpView<S>& net, const Eigen::Ref<const RowMatrix<S>>& x, Activations<S>& out,
             const DropoutScales<S>* dropout);

// max(v, 0), with NaN giving 0.
template <class S>
S relu(S v) {
  return v > S(0) ? v : S(0);
}

// The overflow-free softplus plus the spread floor.
template <class S>
S softplus_sigma(S raw, S sigma_min) {
  return std::log(S(1) + std::exp(-std::abs(raw))) + relu(raw) + sigma_min;
}

extern template void forward<float>(const MlpView<float>&, const Eigen::Ref<const RowMatrix<float>>&,
                                    Activations<float>&, const DropoutScales<float>*);
extern template void forward<double>(const MlpView<double>&, const Eigen::Ref<const RowMatrix<double>>&,
                                     Activations<double>&, const DropoutScales<double>*);

}  // namespace zarn::tactile_calibrator::detail
