/*
 * Defines the layout of the hand model's parameter vector and the operations that depend on it.
 * Six transmitter values come first, then eleven per finger; names, units and default bounds all
 * follow that order and must change together. The projection functions convert between full
 * vectors and vectors of the free entries, so an optimiser can work on the short form while costs
 * use the long one. The bound-hit functions report fitted values that ended at a limit.
 */
#include "zarn/gauge/algo/calibration/parameters.hpp"

#include <algorithm>
#include <numbers>
#include <optional>

#include "contract.hpp"
#include "finger_names.hpp"
#include "format.hpp"

namespace zarn::gauge {
namespace {

// The order is the layout: `param_name` indexes this table by offset, `param_unit` takes offsets
// from 8 on as angles, and `default_bounds` emits its ranges in the same sequence.
constexpr std::array<std::string_view, 11> kFingerFields = {
    "meta_pos.x",   "meta_pos.z",   "bones.proximal", "bones.middle",   "bones.distal",  "emf_rx_pos.x",
    "emf_rx_pos.y", "emf_rx_pos.z", "emf_rx_rpy.roll", "emf_rx_rpy.pitch", "emf_rx_rpy.yaw"};
constexpr std::array<std::string_view, 6> kRootFields = {"emf_tx_pos.x",    "emf_tx_pos.y",     "emf_tx_pos.z",
                                                         "emf_tx_rpy.roll", "emf_tx_rpy.pitch", "emf_tx_rpy.yaw"};

}  // namespace

// Index 19 gives 19 - 6 = 13, so f = 1 and k = 2: the second finger's "bones.proximal".
std::string param_name(std::size_t index) {
  if (index < 6) return std::string(kRootFields[index]);
  if (index >= NUM_PARAMS) return "unknown";
  const std::size_t f = (index - 6) / 11, k = (index - 6) % 11;
  return std::string(kFingerNames[f]) + "." + std::string(kFingerFields[k]);
}

// Has no upper limit: past `NUM_PARAMS`, where `param_name` says "unknown", it goes on repeating
// the finger pattern.
std::string_view param_unit(std::size_t index) {
  if (index < 6) return index < 3 ? "mm" : "rad";
  return (index - 6) % 11 >= 8 ? "rad" : "mm";
}

// Positions of the transmitter and metacarpals get a window around their initial value; the other
// ranges are absolute. An initial value outside an absolute range is not noticed here but by
// `validate_start_point`.
std::expected<Bounds, Error> default_bounds(std::span<const double> initial) {
  if (initial.size() != NUM_PARAMS) {
    return std::unexpected(Error("hand model parameter length " + std::to_string(initial.size()) +
                                 " does not match NUM_PARAMS " + std::to_string(NUM_PARAMS)));
  }
  Bounds b;
  // Appends by position, so the order of the calls alone decides which parameter a range belongs
  // to.
  const auto emit = [&](double lo, double hi) {
    b.lower.push_back(lo);
    b.upper.push_back(hi);
  };
  for (std::size_t i = 0; i < 3; ++i) emit(initial[i] - 200.0, initial[i] + 200.0);
  for (std::size_t i = 0; i < 3; ++i) emit(-std::numbers::pi, std::numbers::pi);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const std::size_t base = finger_param_offset(f);
    if (base + 1 >= initial.size()) return std::unexpected(Error("missing initial finger meta_pos parameter"));
    emit(initial[base] - 100.0, initial[base] + 100.0);
    emit(initial[base + 1] - 100.0, initial[base + 1] + 100.0);
    for (int bone = 0; bone < 3; ++bone) emit(1.0, 200.0);
    const bool thumb = f == 0;
    const std::array<double, 3> rx_lo = thumb ? std::array<double, 3>{-10, -20, 0} : std::array<double, 3>{-5, -10, 10};
    const std::array<double, 3> rx_hi = thumb ? std::array<double, 3>{10, 0, 30} : std::array<double, 3>{5, 0, 20};
    for (int i = 0; i < 3; ++i) emit(rx_lo[i], rx_hi[i]);
    // Radians: 30 degrees either way for the thumb, 15 for the other fingers.
    const double rot = thumb ? 0.5235987755982988 : 0.2617993877991494;
    for (int i = 0; i < 3; ++i) emit(-rot, rot);
  }
  // Catches a missing or extra `emit`, but not two in the wrong order.
  if (b.lower.size() != NUM_PARAMS || b.upper.size() != NUM_PARAMS) {
    return std::unexpected(Error("default bounds layout produced lower/upper lengths " + std::to_string(b.lower.size()) +
                                 "/" + std::to_string(b.upper.size()) + "; expected " + std::to_string(NUM_PARAMS)));
  }
  return b;
}

FixedProjection build_projection(std::span<const double> full, std::span<const std::size_t> fixed) {
  FixedProjection p;
  p.full.assign(full.begin(), full.end());
  p.fixed.assign(full.size(), false);
  for (std::size_t i : fixed) {
    GAUGE_EXPECT(i < full.size(), "fixed parameter index out of bounds");
    GAUGE_EXPECT(!p.fixed[i], "duplicate fixed parameter index");
    p.fixed[i] = true;
  }
  // Correct only because duplicates were refused above: 5 entries with fixed {1, 3} leave 3 free.
  p.free_count = full.size() - fixed.size();
  return p;
}

// Serves values, bounds and gradients alike, keeping the free entries in their original order.
std::vector<double> reduce_to_free(const FixedProjection& projection, std::span<const double> full) {
  GAUGE_EXPECT(full.size() == projection.fixed.size(), "reduce_to_free expects a full-length vector");
  std::vector<double> out;
  out.reserve(projection.free_count);
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (!projection.fixed[i]) out.push_back(full[i]);
  }
  return out;
}

std::vector<double> expand_free(const FixedProjection& projection, std::span<const double> free) {
  GAUGE_EXPECT(free.size() == projection.free_count, "expand_free expects free-count values");
  // Starts from the stored full vector, so the fixed entries keep the values given to
  // `build_projection`.
  std::vector<double> out = projection.full;
  std::size_t k = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!projection.fixed[i]) out[i] = free[k++];
  }
  return out;
}

// A value within 1e-7 of a limit, or beyond it, is a hit. For x = 1 in [1, 200], e = 0 and u =
// 199, which reports "lower" with margin 0; outside the range the margin is negative. The index
// must be valid for all three spans.
std::optional<BoundHit> bound_hit(std::span<const double> x, std::span<const double> lower,
                                  std::span<const double> upper, std::size_t index) {
  const double e = x[index] - lower[index], u = upper[index] - x[index];
  if (e > 1e-7 && u > 1e-7) return std::nullopt;
  BoundHit hit;
  hit.name = param_name(index);
  hit.status = "fail";
  hit.unit = std::string(param_unit(index));
  hit.detail = std::string(e <= u ? "lower" : "upper") + " [" + fmt::fixed(lower[index], 6) + ", " +
               fmt::fixed(upper[index], 6) + "]";
  hit.value = x[index];
  hit.margin = std::min(e, u);
  return hit;
}

std::vector<BoundHit> collect_bound_hits(std::span<const double> x, std::span<const double> lower,
                                         std::span<const double> upper) {
  std::vector<BoundHit> hits;
  const std::size_t end = std::min({x.size(), lower.size(), upper.size(), NUM_PARAMS});
  // Starting at 6 leaves out the transmitter pose, and the cap at `NUM_PARAMS` leaves out whatever
  // follows the hand model in a longer vector.
  for (std::size_t i = 6; i < end; ++i) {
    if (auto h = bound_hit(x, lower, upper, i)) hits.push_back(std::move(*h));
  }
  return hits;
}

}  // namespace zarn::gauge
