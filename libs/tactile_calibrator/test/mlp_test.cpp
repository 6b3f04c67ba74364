// The training form of the network: initial values, gradients against finite differences in double
// precision, one AdamW step by hand, and agreement with the live form.
#include "mlp.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "save.hpp"

namespace zarn::tactile_calibrator::detail {
namespace mlp_test {  // its own names in the unity unit it shares
namespace {

using namespace zarn::tactile_calibrator::testing;

TEST(MlpInit, LogSigmaHeadStartsAtTheWantedSpread) {
  // The bias is the inverse of softplus above the floor: ln(exp(0.2 - 0.1) - 1) = ln(0.10517) =
  // -2.25217. The next check goes back the other way to 0.2.
  const float b0 = log_sigma_bias(0.1F, 0.2F);
  EXPECT_NEAR(b0, -2.2521680F, 1e-6F);
  EXPECT_NEAR(softplus_sigma(b0, 0.1F), 0.2F, 1e-6F);
  // A target of 0.05 lies below the minimum of 0.1, and without a floor the logarithm would be
  // taken of exp(-0.05) - 1, a negative number.
  EXPECT_NEAR(log_sigma_bias(0.1F, 0.05F), std::log(std::exp(0.001F) - 1.0F), 1e-6F);  // the 0.001 floor

  Rng rng(1);
  auto net = BaselineMlp<float>::create(40, 744, 0.1F, 0.2F, rng);
  // Replaces what create put into this head, so it has to come second; the fan-in test below sees
  // the head as create leaves it.
  init_log_sigma_head(net, 0.1F, 0.2F, rng);
  EXPECT_TRUE((net.params.log_sigma_head.bias.array() == b0).all());
  const auto& w = net.params.log_sigma_head.weight;
  // Root mean square about zero, so a shifted mean would show up as well as a wrong spread. With
  // 744 * 256 = 190464 weights the sampling error is near 0.00002, far inside the tolerance.
  const double sd = std::sqrt(w.cast<double>().array().square().mean());
  EXPECT_NEAR(sd, 0.01, 0.0005);
}

TEST(MlpInit, FanInBounds) {
  Rng rng(2);
  const auto net = BaselineMlp<float>::create(40, 744, 0.1F, 0.2F, rng);
  // Each bound is 1 / sqrt(number of inputs): 0.158 for the 40 state values, and 1 / 16 = 0.0625
  // for the layers fed by 256 hidden units. Biases share the bound of their layer.
  const struct {
    const Dense<float>& layer;
    float bound;
  } layers[] = {{net.params.fc1, 1.0F / std::sqrt(40.0F)},
                {net.params.fc2, 0.0625F},
                {net.params.mu_head, 0.0625F},
                {net.params.log_sigma_head, 0.0625F}};
  for (const auto& l : layers) {
    for (float m : {l.layer.weight.cwiseAbs().maxCoeff(), l.layer.bias.cwiseAbs().maxCoeff()}) {
      EXPECT_LE(m, l.bound);
      // The smallest tensors here have 256 values. For uniform draws the chance that all of them
      // stay under 90 % of the bound is 0.9^256, about 2e-12.
      EXPECT_GT(m, 0.9F * l.bound);  // really spread over the range
    }
  }
  EXPECT_EQ(net.params.fc1.weight.rows(), 256);
  EXPECT_EQ(net.params.fc1.weight.cols(), 40);
  EXPECT_EQ(net.params.mu_head.weight.rows(), 744);
}

// A small double-precision problem with known dropout factors and some unmeasured taxels.
struct Problem {
  BaselineMlp<double> net;
  RowMatrix<double> x, y, m;
  Workspace<double> ws;
};

// Four samples with 3 inputs, 6 hidden units and 5 outputs, small enough to perturb each parameter
// in turn. Dropout is drawn last, so weights, inputs and targets are the same for both values of
// training.
Problem small_problem(bool training) {
  Rng rng(3);
  Problem p{BaselineMlp<double>::create(3, 5, 0.1, 0.3, rng, 6), RowMatrix<double>(4, 3), RowMatrix<double>(4, 5),
            RowMatrix<double>(4, 5), {}};
  for (Eigen::Index i = 0; i < p.x.size(); ++i) p.x.data()[i] = rng.normal();
  for (Eigen::Index i = 0; i < p.y.size(); ++i) p.y.data()[i] = 0.5 * rng.normal();
  p.m.setOnes();
  p.m(1, 2) = 0.0;
  p.m(3, 0) = 0.0;
  // Larger heads than the initial ones, so that the spread's gradient is not negligible.
  p.net.params.log_sigma_head.weight *= 3.0;
  // The factors are drawn once into the workspace. forward takes no generator, so repeated passes
  // see the same factors; fresh ones would drown a finite difference in noise.
  if (training) draw_dropout(p.ws, 4, 6, 0.3, rng);
  return p;
}

// Overwrites p.ws with the activations for the parameters as they are now, so gradients must not
// be taken from the workspace after this without a new forward pass.
double loss_of(Problem& p, bool training) {
  forward(p.net, p.x, p.ws, training);
  return contact_nll_loss<double>(p.ws.mu, p.ws.sigma, p.y, p.m);
}

TEST(MlpGradients, MatchFiniteDifferencesForEveryParameter) {
  for (bool training : {false, true}) {
    Problem p = small_problem(training);
    forward(p.net, p.x, p.ws, training);
    const double loss = contact_nll_loss_backward(p.ws, p.y, p.m);
    EXPECT_DOUBLE_EQ(loss, loss_of(p, training));
    // loss_of has just run forward on the same workspace. The pair runs again, in this order,
    // because backward is given neither targets nor mask and depends on what the loss step left in
    // the workspace.
    forward(p.net, p.x, p.ws, training);
    contact_nll_loss_backward(p.ws, p.y, p.m);
    MlpParams<double> grads = p.net.params.zeros_like();
    backward(p.net, p.x, p.ws, training, grads);

    // These entries point into the network itself, so writing through theta below changes the next
    // forward pass. Parameters and gradients are paired by the same k and i.
    auto params = named_tensors(p.net.params);
    const auto g = named_tensors(grads);
    for (std::size_t k = 0; k < params.size(); ++k) {
      for (Eigen::Index i = 0; i < params[k].rows * params[k].cols; ++i) {
        double& theta = params[k].data[i];
        const double saved = theta, h = 1e-6;
        theta = saved + h;
        const double up = loss_of(p, training);
        theta = saved - h;
        const double down = loss_of(p, training);
        // Puts back the saved value instead of adding h again, which could leave a rounding error
        // behind for the parameters still to come.
        theta = saved;
        // A central difference has an error of order h squared. In double precision, rounding adds
        // only around 1e-10 at this h; in float it would swamp the result.
        const double numeric = (up - down) / (2 * h);
        EXPECT_NEAR(g[k].data[i], numeric, 1e-7 + 1e-5 * std::abs(numeric))
            << params[k].name << "[" << i << "] training=" << training;
      }
    }
  }
}

TEST(MlpGradients, LossIsTheMaskedLaplaceLikelihood) {
  RowMatrix<double> mu(1, 3), sigma(1, 3), y(1, 3), m(1, 3);
  mu << 0.0, 1.0, 5.0;
  sigma << 0.5, 2.0, 1.0;
  y << 1.0, 0.0, 100.0;
  m << 1.0, 1.0, 0.0;
  // Each measured taxel adds |mu - y| / sigma + ln(sigma), here 2 - 0.693 and 0.5 + 0.693, so the
  // mean is 2.5 / 2 = 1.25. The third taxel is 95 off but masked, and must count in neither sum
  // nor divisor. The 1e-8 keeps the divisor above zero.
  const double expected = ((1.0 / 0.5 + std::log(0.5)) + (1.0 / 2.0 + std::log(2.0))) / (2.0 + 1e-8);
  EXPECT_DOUBLE_EQ(contact_nll_loss<double>(mu, sigma, y, m), expected);
}

TEST(AdamW, TwoStepsByHand) {
  Rng rng(4);
  auto net = BaselineMlp<double>::create(1, 1, 0.1, 0.0, rng, 1);
  net.params.fc1.weight(0, 0) = 1.0;
  MlpParams<double> grads = net.params.zeros_like();
  AdamWConfig config;  // lr 1e-3, betas 0.9 / 0.999, eps 1e-8, weight decay 1e-4
  AdamW<double> opt(net.params, config);

  grads.fc1.weight(0, 0) = 0.5;
  opt.step(net.params, grads);
  // m = 0.05, v = 0.00025; corrected 0.5 and 0.25.
  const double after_one = 1.0 * (1 - 1e-7) - 1e-3 * (0.05 / 0.1) / (std::sqrt(0.00025 / 0.001) + 1e-8);
  // Decay multiplies the weight by 1 - 1e-3 * 1e-4 and stays out of the moments. The gradient part
  // is 1e-3 * 0.5 / 0.5, so the weight lands at about 0.9989999.
  EXPECT_NEAR(net.params.fc1.weight(0, 0), after_one, 1e-15);

  grads.fc1.weight(0, 0) = -0.25;
  // The new rate must scale both the decay and the gradient step, while the moments carry over
  // from the first step.
  opt.set_learning_rate(5e-4);
  opt.step(net.params, grads);
  // m2 = 0.02 and v2 = 0.00031225. Divided by 1 - 0.9^2 = 0.19 and 1 - 0.999^2 = 0.001999 they
  // become 0.1053 and 0.1562. The weight still falls, by about 1.33e-4, although this gradient is
  // negative, because the first one dominates m2.
  const double m2 = 0.9 * 0.05 + 0.1 * -0.25, v2 = 0.999 * 0.00025 + 0.001 * 0.0625;
  const double after_two = after_one * (1 - 5e-4 * 1e-4) - 5e-4 * (m2 / (1 - 0.81)) / (std::sqrt(v2 / (1 - 0.998001)) + 1e-8);
  EXPECT_NEAR(net.params.fc1.weight(0, 0), after_two, 1e-15);
}

TEST(MlpForms, TrainingAndLiveFormsAgree) {
  Rng rng(5);
  auto net = BaselineMlp<float>::create(40, 744, 0.1F, 0.2F, rng);
  init_log_sigma_head(net, 0.1F, 0.2F, rng);
  RowMatrix<float> x(8, 40);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = static_cast<float>(rng.normal());
  Workspace<float> ws;
  forward(net, x, ws, false);

  // The weights pass through the file format, so a transposed matrix or a swapped tensor name
  // would show up here too.
  auto fast = BaselineMlpFast::from_safetensors(weights_file(net.params).value(), 40, 744, 0.1F);
  ASSERT_TRUE(fast.has_value()) << fast.error().display();
  std::vector<float> h1, h2, mu, sigma, raw;
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    // A row can be passed as 40 consecutive floats only because RowMatrix stores its rows
    // contiguously.
    fast->forward_into({x.row(r).data(), 40}, h1, h2, mu, sigma, raw);
    for (Eigen::Index o = 0; o < 744; ++o) {
      ASSERT_NEAR(mu[static_cast<std::size_t>(o)], ws.mu(r, o), 1e-5F);
      ASSERT_NEAR(sigma[static_cast<std::size_t>(o)], ws.sigma(r, o), 1e-5F);
    }
  }
}

TEST(MlpForms, DropoutKeepsTheExpectation) {
  Rng rng(6);
  Workspace<float> ws;
  draw_dropout(ws, 100, 256, 0.2F, rng);
  // Over 100 * 256 = 25600 factors the dropped share has a standard deviation of 0.0025, so 0.01
  // allows for four of them.
  const double dropped = (ws.drop1.array() == 0.0F).cast<double>().mean();
  EXPECT_NEAR(dropped, 0.2, 0.01);
  EXPECT_NEAR(ws.drop2.cast<double>().mean(), 1.0, 0.02);
  // Kept units are scaled by 1 / (1 - 0.2) = 1.25, so the mean factor stays at 0.8 * 1.25 = 1 and
  // no rescaling is needed when dropout is off.
  EXPECT_TRUE(((ws.drop1.array() == 0.0F) || (ws.drop1.array() == 1.25F)).all());
}

}  // namespace
}  // namespace mlp_test
}  // namespace zarn::tactile_calibrator::detail
