// The live form of the contact network: weights file rules, the forward pass and its promises
// (no allocation, bit-for-bit repeatable results).
#include "zarn/tactile_calibrator/mlp_fast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "eigen.hpp"
#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace mlp_fast_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// Holds the five vectors that forward_into writes, so that a test can hand the same, already sized
// vectors back for another pass.
struct Buffers {
  std::vector<float> h1, h2, mu, sigma, raw;
};

// Starts from empty vectors, so forward_into has to size them itself; the size checks on mu and h1
// below rest on that.
Buffers run(const BaselineMlpFast& net, std::span<const float> input) {
  Buffers b;
  net.forward_into(input, b.h1, b.h2, b.mu, b.sigma, b.raw);
  return b;
}

// A fixed sine wave instead of random numbers: the same input on each call, of both signs and
// within 2 * scale of zero. Element 0 is 2 * sin(0.3), about 0.59, at the default scale.
std::vector<float> some_input(float scale = 1.0F) {
  std::vector<float> x(kStateDim);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = scale * std::sin(0.7F * static_cast<float>(k) + 0.3F) * 2.0F;
  return x;
}

TEST(MlpFast, ZerosGiveTheSoftplusOfZero) {
  const auto net = BaselineMlpFast::zeros(40, 744, 0.1F);
  const auto b = run(net, some_input());
  ASSERT_EQ(b.mu.size(), 744U);
  ASSERT_EQ(b.h1.size(), 256U);
  for (std::size_t o = 0; o < 744; ++o) {
    EXPECT_EQ(b.mu[o], 0.0F);
    // With zero weights and biases the spread is softplus(0) plus the floor whatever the input: ln
    // 2 + 0.1 = 0.6931472 + 0.1.
    EXPECT_NEAR(b.sigma[o], 0.7931472F, 1e-7F);
  }
}

TEST(MlpFast, ExtremeSpreadsStayFinite) {
  // A raw value of -1000 makes softplus vanish, so sigma must come to rest on its 0.1 floor and
  // not below it.
  auto net = constant_network(0.0F, -1000.0F);
  auto b = run(net, some_input());
  EXPECT_GE(b.sigma[0], 0.1F);
  EXPECT_LT(b.sigma[0], 0.1F + 1e-6F);
  // At +1000 a literal log(1 + exp(x)) overflows to infinity in float. Softplus is practically x
  // there, so the answer is 1000 + 0.1.
  net.ls_b.assign(744, 1000.0F);
  b = run(net, some_input());
  EXPECT_FLOAT_EQ(b.sigma[0], 1000.1F);
}

// A double-precision reference written from the layer description, element by element.
TEST(MlpFast, MatchesTheLayerDescription) {
  const auto net = random_network(3);
  const auto x = some_input();
  const auto b = run(net, x);
  // Weights are stored row by row, one row per output: the weight from input k to output o sits at
  // o * in.size() + k. The two hidden layers apply ReLU, the two heads do not.
  auto dense = [](const std::vector<float>& w, const std::vector<float>& bias, const std::vector<double>& in, bool relu) {
    std::vector<double> out(bias.size());
    for (std::size_t o = 0; o < out.size(); ++o) {
      double s = bias[o];
      for (std::size_t k = 0; k < in.size(); ++k) s += static_cast<double>(w[o * in.size() + k]) * in[k];
      out[o] = relu ? std::max(s, 0.0) : s;
    }
    return out;
  };
  const auto h1 = dense(net.fc1_w, net.fc1_b, std::vector<double>(x.begin(), x.end()), true);
  const auto h2 = dense(net.fc2_w, net.fc2_b, h1, true);
  const auto mu = dense(net.mu_w, net.mu_b, h2, false);
  const auto raw = dense(net.ls_w, net.ls_b, h2, false);
  for (std::size_t o = 0; o < 744; ++o) {
    EXPECT_NEAR(b.mu[o], mu[o], 1e-5) << o;
    // Softplus written so that no exponent is positive: log1p(exp(-|r|)) + max(r, 0). For r = -1
    // this gives 0.3133 + 0, for r = 1 it gives 0.3133 + 1; the 0.1 added last is the floor.
    EXPECT_NEAR(b.sigma[o], std::log1p(std::exp(-std::abs(raw[o]))) + std::max(raw[o], 0.0) + 0.1, 1e-5) << o;
  }
}

TEST(MlpFast, ResultsRepeatBitForBit) {
  const auto net = random_network(5);
  const auto x = some_input();
  const auto first = run(net, x);
  Buffers again;
  // The second pass runs on another thread with its own buffers, so neither thread state nor
  // memory placement may affect the result. The join comes before the comparison, so again is
  // complete when it is read.
  std::thread([&] { again = run(net, x); }).join();
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different here.
  EXPECT_EQ(std::memcmp(first.mu.data(), again.mu.data(), 744 * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(first.sigma.data(), again.sigma.data(), 744 * sizeof(float)), 0);
}

TEST(MlpFast, NaNInputCannotPoisonTheOutputs) {
  const auto net = random_network(5);
  auto x = some_input();
  // In a dense layer each unit takes in each input, so a plain sum would carry this one NaN into
  // all 256 first-layer units and on to both heads.
  x[7] = NAN;
  const auto b = run(net, x);
  for (std::size_t o = 0; o < 744; ++o) {
    ASSERT_TRUE(std::isfinite(b.mu[o])) << o;
    ASSERT_TRUE(std::isfinite(b.sigma[o])) << o;
  }
}

TEST(MlpFast, ForwardPassAllocatesNothingOnceSized) {
  const auto net = random_network(5);
  const auto x = some_input();
  Buffers b = run(net, x);  // sizes the buffers
  // While this is off, an allocation made through Eigen trips an assertion and ends the process.
  // The buffers must have been sized by the run above.
  Eigen::internal::set_is_malloc_allowed(false);
  for (int i = 0; i < 3; ++i) net.forward_into(x, b.h1, b.h2, b.mu, b.sigma, b.raw);
  // The setting outlives the test, so it has to be switched back on before other code builds Eigen
  // matrices.
  Eigen::internal::set_is_malloc_allowed(true);
}

// Shows that the test above can fail at all. The death statement runs in a child process, so the
// switch turned off there stays on in this one. A 64 by 64 dynamic matrix needs heap memory, which
// sets off the assertion.
TEST(MlpFastDeathTest, TheAllocationGuardIsArmed) {
  EXPECT_DEATH(
      {
        Eigen::internal::set_is_malloc_allowed(false);
        Eigen::MatrixXf m(64, 64);
        m.setZero();
      },
      "heap allocation is forbidden");
}

// The fixture network's tensors with one of them replaced.
Bytes weights_with(const std::string& name, safetensors::Dtype dtype, std::vector<std::uint64_t> shape, bool drop = false) {
  const auto net = random_network();
  // The tensors gathered below are views into these bytes, so good has to live until encode has
  // copied them.
  const Bytes good = weights_file(net);
  auto file = safetensors::parse(good).value();
  std::vector<safetensors::TensorRef> tensors;
  // Declared outside the loop because tensors keeps a span of it until encode runs.
  Bytes replacement;
  for (const auto& [n, t] : file.tensors) {
    if (n != name) {
      tensors.push_back({n, t.dtype, t.shape, t.data});
      continue;
    }
    if (drop) continue;
    // The zero-filled replacement has exactly the bytes its type and shape call for, such as 4 *
    // 768 * 256 = 786432. The file therefore stays well formed, and only the network's own rules
    // can refuse it.
    std::uint64_t size = safetensors::dtype_size(dtype);
    for (auto d : shape) size *= d;
    replacement.assign(size, 0);
    tensors.push_back({n, dtype, shape, replacement});
  }
  tensors.push_back({"extra.unused", safetensors::Dtype::I64, {1}, std::span(replacement).first(0)});
  // Zero elements agree with the empty data span; a shape of {1} would call for 8 bytes of I64.
  tensors.back().shape = {0};
  return safetensors::encode(tensors).value();
}

TEST(MlpFast, WeightsFileRules) {
  using safetensors::Dtype;
  const struct {
    Bytes file;
    std::string error;
  } cases[] = {
      {weights_with("mu_head.weight", Dtype::F32, {744, 256}), ""},  // extra tensors ignored
      {weights_with("mu_head.weight", Dtype::F32, {768, 256}),
       "model parse: baseline_mlp_fast: tensor mu_head.weight shape [768, 256] != expected [744, 256]"},
      {weights_with("fc1.bias", Dtype::F16, {256}), "model parse: baseline_mlp_fast: tensor fc1.bias dtype F16 != F32"},
      {weights_with("fc1.bias", Dtype::F32, {1, 256}),
       "model parse: baseline_mlp_fast: tensor fc1.bias shape [1, 256] != expected [256]"},
      {weights_with("fc2.bias", Dtype::F32, {}, true), "model parse: baseline_mlp_fast: tensor fc2.bias: not found"},
  };
  // An empty expected string means that the file must load.
  for (const auto& c : cases) {
    auto net = BaselineMlpFast::from_safetensors(c.file, 40, 744, 0.1F);
    EXPECT_EQ(net.has_value() ? std::string() : net.error().display(), c.error);
  }
  // Eight bytes are just enough for the length field of a safetensors file, with no header behind
  // it. Only the start of the message is checked, since the rest comes from the parser.
  auto garbage = BaselineMlpFast::from_safetensors(text_bytes("garbage!"), 40, 744, 0.1F);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().display().starts_with("model parse: baseline_mlp_fast: parse safetensors: "));

  auto loaded = BaselineMlpFast::from_safetensors(contact_weights(11), 40, 744, 0.1F);
  ASSERT_TRUE(loaded.has_value());
  // The same seed builds the file and the network, so the weights must come back exactly, without
  // a tolerance.
  EXPECT_EQ(loaded->ls_w, random_network(11).ls_w);
  EXPECT_EQ(loaded->in_dim, 40U);
  EXPECT_EQ(loaded->sigma_min, 0.1F);
}

}  // namespace
}  // namespace mlp_fast_test
}  // namespace zarn::tactile_calibrator
