#pragma once
// The contact network in its training form: parameters, the masked Laplace loss, gradients written
// out by hand and the AdamW optimiser. Templated on the scalar so that the gradients can be checked
// in double precision; the forward pass is the kernel the live form uses.

#include <array>
#include <string_view>

#include "mlp_kernel.hpp"
#include "random.hpp"
#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::tactile_calibrator::detail {

template <class S>
struct Dense {
  RowMatrix<S> weight;  // [outputs, inputs]
  RowVector<S> bias;    // [outputs]
};

// The eight tensors of the network; gradients and optimiser moments have the same form.
template <class S>
struct MlpParams {
  Dense<S> fc1, fc2, mu_head, log_sigma_head;

  // Same shapes, all zero.
  MlpParams zeros_like() const;
};

// A tensor of the variable map, by its file name.
template <class S>
struct NamedTensor {
  std::string_view name;
  S* data;
  Eigen::Index rows;  // 1 for a bias
  Eigen::Index cols;
  bool is_bias;
};

template <class S>
std::array<NamedTensor<S>, 8> named_tensors(MlpParams<S>& params);

template <class S>
struct BaselineMlp {
  MlpParams<S> params;
  S dropout = S(0.2);
  S sigma_min = S(kSigmaMin);

  // Every layer drawn uniformly from [-1/sqrt(inputs), +1/sqrt(inputs)], in the order fc1, fc2,
  // mu_head, log_sigma_head. The hidden width is a parameter here only so that tests can use small
  // networks; the model files always have kHiddenDim.
  static BaselineMlp create(Eigen::Index inputs, Eigen::Index outputs, S sigma_min, S dropout, Rng& rng,
                            Eigen::Index hidden = kHiddenDim);

  MlpView<S> view() const;
};

// ln(exp(max(initial_sigma - sigma_min, 0.001)) - 1), the inverse softplus of the wanted excess.
float log_sigma_bias(float sigma_min, float initial_sigma);

// Head bias set to log_sigma_bias, head weight Gaussian with standard deviation 0.01: every taxel
// starts with sigma close to initial_sigma whatever the input.
template <class S>
void init_log_sigma_head(BaselineMlp<S>& net, S sigma_min, S initial_sigma, Rng& rng);

// Working matrices of one pass over a batch, resized as needed.
template <class S>
struct Workspace {
  RowMatrix<S> h1, h2, mu, raw, sigma;
  RowMatrix<S> d_mu, d_raw, d_h2, d_h1;
  RowMatrix<S> drop1, drop2;

  void resize(Eigen::Index rows, Eigen::Index hidden, Eigen::Index outputs);
  Activations<S> activations();
};

// Draws the dropout factors of a batch of rows x hidden units: 0 with probability p, else 1 / (1 - p).
template <class S>
void draw_dropout(Workspace<S>& ws, Eigen::Index rows, Eigen::Index hidden, S p, Rng& rng);

// Forward pass into the workspace, with the workspace's dropout factors when `training`.
template <class S>
void forward(const BaselineMlp<S>& net, const ConstRows<S>& x, Workspace<S>& ws, bool training);

// sum m * (|y - mu| / sigma + ln sigma) / (sum m + 1e-8) over all elements.
template <class S>
S contact_nll_loss(const ConstRows<S>& mu, const ConstRows<S>& sigma,
                   const ConstRows<S>& y, const ConstRows<S>& m);

// The loss of the workspace's outputs, leaving dL/dmu and dL/draw in the workspace.
template <class S>
S contact_nll_loss_backward(Workspace<S>& ws, const ConstRows<S>& y,
                            const ConstRows<S>& m);

// Back-propagates the workspace's d_mu and d_raw through the network into `grads` (overwritten).
template <class S>
void backward(const BaselineMlp<S>& net, const ConstRows<S>& x, Workspace<S>& ws, bool training,
              MlpParams<S>& grads);

struct AdamWConfig {
  double lr = 1e-3;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
  double weight_decay = 1e-4;
};

// AdamW with decoupled weight decay over every tensor of the network.
template <class S>
class AdamW {
 public:
  AdamW(const MlpParams<S>& params, AdamWConfig config);
  void set_learning_rate(double lr) { config_.lr = lr; }
  void step(MlpParams<S>& params, MlpParams<S>& grads);

 private:
  AdamWConfig config_;
  MlpParams<S> m_, v_;
  int t_ = 0;
};

#define ZARN_TC_MLP_EXTERN(S)                                                                                      \
  extern template struct MlpParams<S>;                                                                             \
  extern template std::array<NamedTensor<S>, 8> named_tensors<S>(MlpParams<S>&);                                  \
  extern template struct BaselineMlp<S>;                                                                           \
  extern template void init_log_sigma_head<S>(BaselineMlp<S>&, S, S, Rng&);                                       \
  extern template struct Workspace<S>;                                                                             \
  extern template void draw_dropout<S>(Workspace<S>&, Eigen::Index, Eigen::Index, S, Rng&);                                                   \
  extern template void forward<S>(const BaselineMlp<S>&, const ConstRows<S>&, Workspace<S>&,   \
                                  bool);                                                                           \
  extern template S contact_nll_loss<S>(const ConstRows<S>&, const ConstRows<S>&, \
                                        const ConstRows<S>&, const ConstRows<S>&); \
  extern template S contact_nll_loss_backward<S>(Workspace<S>&, const ConstRows<S>&,             \
                                                 const ConstRows<S>&);                           \
  extern template void backward<S>(const BaselineMlp<S>&, const ConstRows<S>&, Workspace<S>&,  \
                                   bool, MlpParams<S>&);                                                           \
  extern template class AdamW<S>;

ZARN_TC_MLP_EXTERN(float)
ZARN_TC_MLP_EXTERN(double)
#undef ZARN_TC_MLP_EXTERN

}  // namespace zarn::tactile_calibrator::detail
