#pragma once
// The contact network in its live form: plain single-precision weights read from contact.safetensors,
// one frame at a time into caller-owned buffers, with no allocation once the buffers have their size.

#include <cstdint>
#include <span>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/error.hpp"

namespace zarn::tactile_calibrator {

// Each weight is row-major [outputs, inputs]; the layer computes weight * input + bias.
struct BaselineMlpFast {
  std::vector<float> fc1_w;  // kHiddenDim x in_dim
  std::vector<float> fc1_b;  // kHiddenDim
  std::vector<float> fc2_w;  // kHiddenDim x kHiddenDim
  std::vector<float> fc2_b;
  std::vector<float> mu_w;  // out_dim x kHiddenDim
  std::vector<float> mu_b;
  std::vector<float> ls_w;  // out_dim x kHiddenDim, the raw spread before the softplus
  std::vector<float> ls_b;
  std::uint64_t in_dim = 0;
  std::uint64_t out_dim = 0;
  float sigma_min = 0.0F;

  // Requires the eight tensors "fc1.weight" ... "log_sigma_head.bias" as F32 of exactly their shapes;
  // other tensors are ignored.
  static Result<BaselineMlpFast> from_safetensors(std::span<const std::uint8_t> bytes, std::uint64_t in_dim,
                                                  std::uint64_t out_dim, float sigma_min);
  // Every weight and bias 0: mu = 0 and sigma = ln 2 + sigma_min everywhere.
  static BaselineMlpFast zeros(std::uint64_t in_dim, std::uint64_t out_dim, float sigma_min);

  // `input` must hold in_dim values. The buffers are resized (h1, h2 to kHiddenDim; mu, sigma, raw to
  // out_dim) and overwritten; sigma = ln(1 + exp(-|raw|)) + max(raw, 0) + sigma_min.
  void forward_into(std::span<const float> input, std::vector<float>& h1, std::vector<float>& h2,
                    std::vector<float>& mu, std::vector<float>& sigma, std::vector<float>& raw) const;
};

}  // namespace zarn::tactile_calibrator
