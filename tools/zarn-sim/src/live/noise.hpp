#pragma once
// Deterministic noise: a hash of the seed and a few coordinates, so that a value depends on what it
// describes (which topic, which sample, which element) and never on call order or wall time.

#include <cstdint>
#include <string_view>

namespace zarn::sim::live {

constexpr std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr std::uint64_t hash_text(std::string_view s) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h;
}

// Uniform in [-1, 1).
constexpr double noise(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
  const std::uint64_t h = mix(mix(mix(seed ^ a) ^ b) ^ c);
  return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

}  // namespace zarn::sim::live
