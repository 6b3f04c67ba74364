/*
 * Runs the contact network on one input row, with weights held in plain float vectors. The weights
 * come from a safetensors image, checked tensor by tensor, or are all zero. Either way the vector
 * lengths follow from in_dim, out_dim and kHiddenDim, and forward_into relies on that when it lays
 * matrix views over them for the shared kernel. The caller owns the output buffers and can reuse
 * them between calls.
 */
#include "zarn/tactile_calibrator/mlp_fast.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mlp_kernel.hpp"
#include "zarn/tactile_calibrator/safetensors.hpp"

namespace zarn::tactile_calibrator {
namespace {

// Gives "[64, 12]" for the dimensions 64 and 12, and "[]" for none.
std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

TactileCalibratorError parse_error(const std::string& text) {
  return TactileCalibratorError::model_parse("baseline_mlp_fast: " + text);
}

// Takes the row count from the bias, so w must hold b.size() * inputs values. The view borrows
// both vectors.
template <class S>
detail::DenseView<S> dense(const std::vector<S>& w, const std::vector<S>& b, std::size_t inputs) {
  const auto outputs = static_cast<Eigen::Index>(b.size());
  return {Eigen::Map<const detail::RowMatrix<S>>(w.data(), outputs, static_cast<Eigen::Index>(inputs)),
          Eigen::Map<const detail::RowVector<S>>(b.data(), outputs)};
}

}  // namespace

// Yields a network only if all eight tensors pass; the first failure ends the load with an error
// naming the tensor. Tensors under other names are ignored.
Result<BaselineMlpFast> BaselineMlpFast::from_safetensors(std::span<const std::uint8_t> bytes, std::uint64_t in_dim,
                                                          std::uint64_t out_dim, float sigma_min) {
  auto file = safetensors::parse(bytes);
  if (!file) return std::unexpected(parse_error("parse safetensors: " + file.error()));

  BaselineMlpFast net;
  net.in_dim = in_dim;
  net.out_dim = out_dim;
  net.sigma_min = sigma_min;
  // Each entry points at the member of net that receives the values, so the loop can check and
  // fill them alike.
  const struct {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<float>* values;
  } wanted[] = {
      {"fc1.weight", {kHiddenDim, in_dim}, &net.fc1_w},           {"fc1.bias", {kHiddenDim}, &net.fc1_b},
      {"fc2.weight", {kHiddenDim, kHiddenDim}, &net.fc2_w},       {"fc2.bias", {kHiddenDim}, &net.fc2_b},
      {"mu_head.weight", {out_dim, kHiddenDim}, &net.mu_w},       {"mu_head.bias", {out_dim}, &net.mu_b},
      {"log_sigma_head.weight", {out_dim, kHiddenDim}, &net.ls_w}, {"log_sigma_head.bias", {out_dim}, &net.ls_b},
  };
  for (const auto& w : wanted) {
    const std::string name = w.name;
    const auto it = file->tensors.find(name);
    if (it == file->tensors.end()) return std::unexpected(parse_error("tensor " + name + ": not found"));
    const auto& t = it->second;
    // Exact equality also rejects a transposed weight whose element count would be right.
    if (t.shape != w.shape) {
      return std::unexpected(
          parse_error("tensor " + name + " shape " + shape_text(t.shape) + " != expected " + shape_text(w.shape)));
    }
    if (t.dtype != safetensors::Dtype::F32) {
      return std::unexpected(
          parse_error("tensor " + name + " dtype " + std::string(safetensors::dtype_name(t.dtype)) + " != F32"));
    }
    // The vector gets size / 4 floats but the copy below takes all bytes, so a remainder would
    // write past its end.
    if (t.data.size() % 4 != 0) {
      return std::unexpected(
          parse_error("tensor " + name + " byte length " + std::to_string(t.data.size()) + " not divisible by 4"));
    }
    w.values->resize(t.data.size() / 4);
    // An empty tensor skips the copy, as memcpy must not be given null pointers even for zero
    // bytes.
    if (!t.data.empty()) std::memcpy(w.values->data(), t.data.data(), t.data.size());  // little-endian host
  }
  return net;
}

// Whatever the input, such a network gives mu = 0 and sigma = ln 2 + sigma_min, about 0.693 above
// the floor.
BaselineMlpFast BaselineMlpFast::zeros(std::uint64_t in_dim, std::uint64_t out_dim, float sigma_min) {
  BaselineMlpFast net;
  net.fc1_w.assign(kHiddenDim * in_dim, 0.0F);
  net.fc1_b.assign(kHiddenDim, 0.0F);
  net.fc2_w.assign(kHiddenDim * kHiddenDim, 0.0F);
  net.fc2_b.assign(kHiddenDim, 0.0F);
  net.mu_w.assign(out_dim * kHiddenDim, 0.0F);
  net.mu_b.assign(out_dim, 0.0F);
  net.ls_w.assign(out_dim * kHiddenDim, 0.0F);
  net.ls_b.assign(out_dim, 0.0F);
  net.in_dim = in_dim;
  net.out_dim = out_dim;
  net.sigma_min = sigma_min;
  return net;
}

// The five buffers must be distinct vectors, because the kernel writes them as separate matrices
// without alias checks. Once they have the right size, later calls do not reallocate them.
void BaselineMlpFast::forward_into(std::span<const float> input, std::vector<float>& h1, std::vector<float>& h2,
                                   std::vector<float>& mu, std::vector<float>& sigma, std::vector<float>& raw) const {
  // The map below trusts in_dim, so a shorter input would be read past its end.
  if (input.size() != in_dim) {
    std::fprintf(stderr, "BaselineMlpFast::forward_into: %zu inputs for a network of %llu\n", input.size(),
                 static_cast<unsigned long long>(in_dim));
    std::abort();
  }
  // Resizing comes before the maps are built, since it can move the storage they point to.
  h1.resize(kHiddenDim);
  h2.resize(kHiddenDim);
  mu.resize(out_dim);
  sigma.resize(out_dim);
  raw.resize(out_dim);

  const detail::MlpView<float> view{dense(fc1_w, fc1_b, in_dim), dense(fc2_w, fc2_b, kHiddenDim),
                                    dense(mu_w, mu_b, kHiddenDim), dense(ls_w, ls_b, kHiddenDim), sigma_min};
  using Row = Eigen::Map<detail::RowMatrix<float>>;
  const Eigen::Map<const detail::RowMatrix<float>> x(input.data(), 1, static_cast<Eigen::Index>(in_dim));
  const auto out = static_cast<Eigen::Index>(out_dim);
  Row h1m(h1.data(), 1, kHiddenDim), h2m(h2.data(), 1, kHiddenDim);
  Row mum(mu.data(), 1, out), rawm(raw.data(), 1, out), sigmam(sigma.data(), 1, out);
  // The kernel's order is raw before sigma, the reverse of this method's parameters.
  detail::Activations<float> acts{h1m, h2m, mum, rawm, sigmam};
  detail::forward<float>(view, x, acts, nullptr);
}

}  // namespace zarn::tactile_calibrator
