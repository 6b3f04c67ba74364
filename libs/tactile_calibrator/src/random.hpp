#pragma once
// A small seeded generator (SplitMix64) with the draws training needs. Every stream is seeded, so a
// training run is reproducible from its data alone.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <utility>

namespace zarn::tactile_calibrator::detail {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound] inclusive, without modulo bias.
  std::uint64_t up_to(std::uint64_t bound) {
    if (bound == ~0ULL) return next();
    const std::uint64_t range = bound + 1;
    for (;;) {
      const unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
      const auto low = static_cast<std::uint64_t>(product);
      if (low >= (-range) % range) return static_cast<std::uint64_t>(product >> 64);
    }
  }

  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Standard normal (Box-Muller; the second value of each pair is kept for the next call).
  double normal() {
    if (spare_) {
      spare_ = false;
      return spare_value_;
    }
    double u = 0.0;
    while (u <= 0.0) u = uniform();
    const double v = uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    spare_value_ = r * std::sin(2.0 * std::numbers::pi * v);
    spare_ = true;
    return r * std::cos(2.0 * std::numbers::pi * v);
  }

  // Fisher-Yates from the last position down, the partner of position i drawn from 0..=i.
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i-- > 1;) std::swap(items[i], items[static_cast<std::size_t>(up_to(i))]);
  }

 private:
  std::uint64_t state_;
  bool spare_ = false;
  double spare_value_ = 0.0;
};

}  // namespace zarn::tactile_calibrator::detail
