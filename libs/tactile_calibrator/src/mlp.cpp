/*
 * Trains the contact network: draws its starting weights, runs batches through it, measures the
 * loss, propagates gradients back by hand and updates the weights. A Workspace carries one batch's
 * state between calls, so a training step has a fixed order: draw_dropout, forward with training
 * set, contact_nll_loss_backward, backward, then AdamW::step. Each call reads what the one before
 * left in the workspace or the gradient set, and the parameters must not change between forward
 * and backward. Evaluation needs just forward without training and contact_nll_loss.
 */
#include "mlp.hpp"

#include <cmath>

namespace zarn::tactile_calibrator::detail {
namespace {

template <class S>
using FlatArray = Eigen::Map<Eigen::Array<S, Eigen::Dynamic, 1>>;

// The array aliases the tensor's own storage, so assigning to it changes the parameter or moment
// behind it.
template <class S>
FlatArray<S> flat(const NamedTensor<S>& t) {
  return FlatArray<S>(t.data, t.rows * t.cols);
}

// Maps a draw u to -bound + 2 * bound * u: with 100 inputs the bound is 0.1 and u = 0.75 gives
// 0.05. Weights are filled before the bias, and another order would give another network for the
// same generator state. The input count must be positive.
template <class S>
Dense<S> uniform_layer(Eigen::Index inputs, Eigen::Index outputs, Rng& rng) {
  Dense<S> d{RowMatrix<S>(outputs, inputs), RowVector<S>(outputs)};
  const double bound = 1.0 / std::sqrt(static_cast<double>(inputs));
  auto draw = [&] { return static_cast<S>(-bound + 2.0 * bound * rng.uniform()); };
  for (Eigen::Index i = 0; i < d.weight.size(); ++i) d.weight.data()[i] = draw();
  for (Eigen::Index i = 0; i < d.bias.size(); ++i) d.bias[i] = draw();
  return d;
}

// Borrows the layer's storage, so the view holds only while the layer lives and keeps its size.
template <class S>
DenseView<S> view_of(const Dense<S>& d) {
  return {Eigen::Map<const RowMatrix<S>>(d.weight.data(), d.weight.rows(), d.weight.cols()),
          Eigen::Map<const RowVector<S>>(d.bias.data(), d.bias.size())};
}

// Either branch gives exp an argument of at most zero, so it can't overflow: at r = 1000 the
// second form would be inf / inf, while the first gives 1.
template <class S>
S sigmoid(S r) {
  if (r >= S(0)) return S(1) / (S(1) + std::exp(-r));
  const S e = std::exp(r);
  return e / (S(1) + e);
}

}  // namespace

template <class S>
MlpParams<S> MlpParams<S>::zeros_like() const {
  auto z = [](const Dense<S>& d) {
    return Dense<S>{RowMatrix<S>::Zero(d.weight.rows(), d.weight.cols()), RowVector<S>::Zero(d.bias.size())};
  };
  return {z(fc1), z(fc2), z(mu_head), z(log_sigma_head)};
}

// The order matters, because AdamW pairs parameters, gradients and moments by index. The pointers
// lead into p and go stale if its matrices are reallocated.
template <class S>
std::array<NamedTensor<S>, 8> named_tensors(MlpParams<S>& p) {
  auto w = [](std::string_view name, Dense<S>& d) {
    return NamedTensor<S>{name, d.weight.data(), d.weight.rows(), d.weight.cols(), false};
  };
  auto b = [](std::string_view name, Dense<S>& d) { return NamedTensor<S>{name, d.bias.data(), 1, d.bias.size(), true}; };
  return {w("fc1.weight", p.fc1),
          b("fc1.bias", p.fc1),
          w("fc2.weight", p.fc2),
          b("fc2.bias", p.fc2),
          w("mu_head.weight", p.mu_head),
          b("mu_head.bias", p.mu_head),
          w("log_sigma_head.weight", p.log_sigma_head),
          b("log_sigma_head.bias", p.log_sigma_head)};
}

template <class S>
BaselineMlp<S> BaselineMlp<S>::create(Eigen::Index inputs, Eigen::Index outputs, S sigma_min, S dropout, Rng& rng,
                                      Eigen::Index hidden) {
  BaselineMlp net;
  net.params.fc1 = uniform_layer<S>(inputs, hidden, rng);
  net.params.fc2 = uniform_layer<S>(hidden, hidden, rng);
  net.params.mu_head = uniform_layer<S>(hidden, outputs, rng);
  net.params.log_sigma_head = uniform_layer<S>(hidden, outputs, rng);
  net.sigma_min = sigma_min;
  net.dropout = dropout;
  return net;
}

template <class S>
MlpView<S> BaselineMlp<S>::view() const {
  return {view_of(params.fc1), view_of(params.fc2), view_of(params.mu_head), view_of(params.log_sigma_head), sigma_min};
}

// With sigma_min 0.5 and initial_sigma 1.5 the excess is 1 and the bias ln(e - 1), about 0.541,
// which the softplus turns back into 1. The clamp keeps the logarithm's argument above zero when
// initial_sigma does not exceed sigma_min.
float log_sigma_bias(float sigma_min, float initial_sigma) {
  return std::log(std::exp(std::max(initial_sigma - sigma_min, 0.001F)) - 1.0F);
}

// Overwrites the draws that create made for this head, so it has to run after create.
template <class S>
void init_log_sigma_head(BaselineMlp<S>& net, S sigma_min, S initial_sigma, Rng& rng) {
  auto& head = net.params.log_sigma_head;
  head.bias.setConstant(static_cast<S>(log_sigma_bias(static_cast<float>(sigma_min), static_cast<float>(initial_sigma))));
  for (Eigen::Index i = 0; i < head.weight.size(); ++i) head.weight.data()[i] = static_cast<S>(0.01 * rng.normal());
}

// The dropout matrices are left out: draw_dropout sizes them, and in training they are already
// filled when forward calls this.
template <class S>
void Workspace<S>::resize(Eigen::Index rows, Eigen::Index hidden, Eigen::Index outputs) {
  for (auto* m : {&h1, &h2, &d_h1, &d_h2}) m->resize(rows, hidden);
  for (auto* m : {&mu, &raw, &sigma, &d_mu, &d_raw}) m->resize(rows, outputs);
}

template <class S>
Activations<S> Workspace<S>::activations() {
  return {h1, h2, mu, raw, sigma};
}

// Scaling the kept units preserves the expected activation: p = 0.2 gives 1.25, and 0.8 * 1.25 =
// 1. p must be below 1.
template <class S>
void draw_dropout(Workspace<S>& ws, Eigen::Index rows, Eigen::Index hidden, S p, Rng& rng) {
  const S keep = S(1) / (S(1) - p);
  for (auto* m : {&ws.drop1, &ws.drop2}) {
    m->resize(rows, hidden);
    for (Eigen::Index i = 0; i < m->size(); ++i) m->data()[i] = rng.uniform() < static_cast<double>(p) ? S(0) : keep;
  }
}

// In training, draw_dropout must already have filled the factors for this row count and hidden
// width; they are applied as they stand, not redrawn.
template <class S>
void forward(const BaselineMlp<S>& net, const ConstRows<S>& x, Workspace<S>& ws, bool training) {
  ws.resize(x.rows(), net.params.fc1.bias.size(), net.params.mu_head.bias.size());
  const auto view = net.view();
  auto acts = ws.activations();
  if (training) {
    const DropoutScales<S> drop{ws.drop1, ws.drop2};
    detail::forward<S>(view, x, acts, &drop);
  } else {
    detail::forward<S>(view, x, acts, nullptr);
  }
}

// One element with m = 1, y = 2, mu = 1 and sigma = 0.5 costs 1 / 0.5 + ln 0.5, about 1.307. An
// all-zero mask gives 0 rather than 0 / 0. Masked-out elements must still be finite, since zero
// times infinity is NaN.
template <class S>
S contact_nll_loss(const ConstRows<S>& mu, const ConstRows<S>& sigma,
                   const ConstRows<S>& y, const ConstRows<S>& m) {
  const auto s = sigma.array();
  const S total = (m.array() * ((y.array() - mu.array()).abs() / s + s.log())).sum();
  return total / (m.sum() + S(1e-8));
}

// Needs mu, raw and sigma from a forward pass over the same batch. For m = 1, y = 2, mu = 1 and
// sigma = 0.5, dL/dmu is -1 / 0.5 = -2 and dL/dsigma is 1 / 0.5 - 1 / 0.25 = -2, before the
// softplus factor.
template <class S>
S contact_nll_loss_backward(Workspace<S>& ws, const ConstRows<S>& y,
                            const ConstRows<S>& m) {
  const S loss = contact_nll_loss<S>(ws.mu, ws.sigma, y, m);
  const S c = S(1) / (m.sum() + S(1e-8));
  const auto s = ws.sigma.array();
  const auto r = ws.mu.array() - y.array();
  ws.d_mu.array() = c * m.array() * r.sign() / s;
  // dL/dsigma, then through the softplus, whose derivative is the logistic function of raw.
  ws.d_raw.array() = c * m.array() * (S(1) / s - r.abs() / s.square()) * ws.raw.array().unaryExpr([](S v) { return sigmoid(v); });
  return loss;
}

// Works from the heads down, each weight gradient being the layer's output gradient transposed
// times its input. The training flag and x must match the forward pass. There is no division by
// the batch size, as the loss gradients are already normalised by the mask sum.
template <class S>
void backward(const BaselineMlp<S>& net, const ConstRows<S>& x, Workspace<S>& ws, bool training,
              MlpParams<S>& g) {
  const auto& p = net.params;
  g.mu_head.weight.noalias() = ws.d_mu.transpose() * ws.h2;
  g.mu_head.bias = ws.d_mu.colwise().sum();
  g.log_sigma_head.weight.noalias() = ws.d_raw.transpose() * ws.h2;
  g.log_sigma_head.bias = ws.d_raw.colwise().sum();

  // Both heads read h2, so their gradients add up here.
  ws.d_h2.noalias() = ws.d_mu * p.mu_head.weight;
  ws.d_h2.noalias() += ws.d_raw * p.log_sigma_head.weight;
  // A unit passes gradient where it was active and kept: h > 0 after ReLU and dropout says both.
  ws.d_h2.array() = (ws.h2.array() > S(0)).select(ws.d_h2.array(), S(0));
  // The selection above has already zeroed dropped units; this applies the 1 / (1 - p) scale of
  // the kept ones.
  if (training) ws.d_h2.array() *= ws.drop2.array();
  g.fc2.weight.noalias() = ws.d_h2.transpose() * ws.h1;
  g.fc2.bias = ws.d_h2.colwise().sum();

  // d_h2 must be masked and scaled by now, since fc2's output reaches the loss only through ReLU
  // and dropout.
  ws.d_h1.noalias() = ws.d_h2 * p.fc2.weight;
  ws.d_h1.array() = (ws.h1.array() > S(0)).select(ws.d_h1.array(), S(0));
  if (training) ws.d_h1.array() *= ws.drop1.array();
  g.fc1.weight.noalias() = ws.d_h1.transpose() * x;
  g.fc1.bias = ws.d_h1.colwise().sum();
}

template <class S>
AdamW<S>::AdamW(const MlpParams<S>& params, AdamWConfig config)
    : config_(config), m_(params.zeros_like()), v_(params.zeros_like()) {}

// The gradients and moments must have the parameters' shapes. Weight decay covers biases too, as
// is_bias is not consulted.
template <class S>
void AdamW<S>::step(MlpParams<S>& params, MlpParams<S>& grads) {
  // Counted first, because at t = 0 both corrections below would divide by zero. At t = 1 with
  // beta1 = 0.9, m is 0.1 * g and scale_m is 10, which restores g.
  ++t_;
  const double scale_m = 1.0 / (1.0 - std::pow(config_.beta1, t_));
  const double scale_v = 1.0 / (1.0 - std::pow(config_.beta2, t_));
  const S decay = static_cast<S>(1.0 - config_.lr * config_.weight_decay);
  const S lr = static_cast<S>(config_.lr), eps = static_cast<S>(config_.eps);
  const S b1 = static_cast<S>(config_.beta1), b2 = static_cast<S>(config_.beta2);
  const auto theta = named_tensors(params), grad = named_tensors(grads), m = named_tensors(m_), v = named_tensors(v_);
  for (std::size_t k = 0; k < theta.size(); ++k) {
    auto th = flat(theta[k]), g = flat(grad[k]), mk = flat(m[k]), vk = flat(v[k]);
    mk = b1 * mk + (S(1) - b1) * g;
    vk = b2 * vk + (S(1) - b2) * g.square();
    // Decay multiplies the old value directly and stays out of the moments, so the adaptive step
    // size does not rescale it.
    th = th * decay - lr * ((mk * static_cast<S>(scale_m)) / ((vk * static_cast<S>(scale_v)).sqrt() + eps));
  }
}

// The template bodies are visible only here, so a new template function used elsewhere needs an
// entry in this list and in the header's extern list.
#define ZARN_TC_MLP_INSTANTIATE(S)                                                                                   \
  template struct MlpParams<S>;                                                                                      \
  template std::array<NamedTensor<S>, 8> named_tensors<S>(MlpParams<S>&);                                           \
  template struct BaselineMlp<S>;                                                                                    \
  template void init_log_sigma_head<S>(BaselineMlp<S>&, S, S, Rng&);                                                \
  template struct Workspace<S>;                                                                                      \
  template void draw_dropout<S>(Workspace<S>&, Eigen::Index, Eigen::Index, S, Rng&);                                                            \
  template void forward<S>(const BaselineMlp<S>&, const ConstRows<S>&, Workspace<S>&, bool);      \
  template S contact_nll_loss<S>(const ConstRows<S>&, const ConstRows<S>&,      \
                                 const ConstRows<S>&, const ConstRows<S>&);     \
  template S contact_nll_loss_backward<S>(Workspace<S>&, const ConstRows<S>&,                      \
                                          const ConstRows<S>&);                                    \
  template void backward<S>(const BaselineMlp<S>&, const ConstRows<S>&, Workspace<S>&, bool,      \
                            MlpParams<S>&);                                                                          \
  template class AdamW<S>;

ZARN_TC_MLP_INSTANTIATE(float)
ZARN_TC_MLP_INSTANTIATE(double)
#undef ZARN_TC_MLP_INSTANTIATE

}  // namespace zarn::tactile_calibrator::detail
