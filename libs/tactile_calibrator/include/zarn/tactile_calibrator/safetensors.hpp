#pragma once
// safetensors files: a u64 header length, a JSON header, then packed little-endian tensor data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::tactile_calibrator::safetensors {

enum class Dtype : std::uint8_t {
  BOOL, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64,
};

std::string_view dtype_name(Dtype dtype);
std::size_t dtype_size(Dtype dtype);

struct TensorView {
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;  // inside the parsed bytes
};

struct File {
  std::map<std::string, TensorView> tensors;
  std::optional<std::map<std::string, std::string>> metadata;
};

// Readers cap the header as the reference reader does.
inline constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// Checks the whole layout: header form, known dtypes, offsets covering the buffer exactly.
// The views point into `bytes`, which must outlive the result.
std::expected<File, std::string> parse(std::span<const std::uint8_t> bytes);
std::expected<File, std::string> parse(Bytes&& bytes) = delete;  // the views would point into a temporary

struct TensorRef {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;
};

// Header padded to a multiple of 8; tensors laid out widest element type first, then by name.
std::expected<Bytes, std::string> encode(std::span<const TensorRef> tensors,
                                         const std::map<std::string, std::string>* metadata = nullptr);

}  // namespace zarn::tactile_calibrator::safetensors
