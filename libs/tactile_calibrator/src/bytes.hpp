#pragma once
// Little-endian field access for the file formats. The formats are little-endian and so are the
// hosts this builds for.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "zarn/tactile_calibrator/contract.hpp"

namespace zarn::tactile_calibrator::detail {

static_assert(std::endian::native == std::endian::little, "tensor files are written in host order");

inline void put_le(Bytes& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint64_t get_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

inline void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

template <class T>
std::span<const std::uint8_t> as_bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace zarn::tactile_calibrator::detail
