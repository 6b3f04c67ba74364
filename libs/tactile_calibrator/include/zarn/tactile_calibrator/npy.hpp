#pragma once
// NumPy .npy files: one array, a Python-literal header and the raw element bytes.
// The reader takes either byte order and either memory order (elements are taken in file order).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::tactile_calibrator::npy {

enum class ByteOrder : std::uint8_t { Little, Big, NotApplicable };

struct Dtype {
  ByteOrder order = ByteOrder::NotApplicable;
  char kind = 'u';  // NumPy kind: 'b' bool, 'i', 'u', 'f', 'c', 'S', 'U', ...
  std::size_t itemsize = 1;
  std::string descr;  // as written, for messages ("<f4")
};

struct Array {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  bool fortran_order = false;
  std::size_t count = 0;              // product of the shape (1 for a 0-d array)
  std::span<const std::uint8_t> data;  // count * itemsize bytes inside the parsed file
};

enum class Fault : std::uint8_t { Invalid, ShapeOverflow };

struct ParseError {
  Fault fault = Fault::Invalid;
  std::string message;
};

// The returned array's data points into `file`, which must outlive it.
std::expected<Array, ParseError> parse(std::span<const std::uint8_t> file);
std::expected<Array, ParseError> parse(Bytes&& file) = delete;  // the array would point into a temporary

// Element reads: the dtype must be exactly the named type (either byte order).
std::expected<std::vector<float>, std::string> as_f32(const Array& array);
std::expected<std::vector<double>, std::string> as_f64(const Array& array);
std::expected<std::vector<std::uint8_t>, std::string> as_u8(const Array& array);

// A version 1.0 file (2.0 if the header outgrows 16 bits), C order, header padded to 64 bytes.
Bytes encode(std::string_view descr, std::span<const std::uint64_t> shape, std::span<const std::uint8_t> data);
Bytes encode_f32(std::span<const std::uint64_t> shape, std::span<const float> values);
Bytes encode_f64(std::span<const std::uint64_t> shape, std::span<const double> values);
Bytes encode_u8(std::span<const std::uint64_t> shape, std::span<const std::uint8_t> values);

}  // namespace zarn::tactile_calibrator::npy
