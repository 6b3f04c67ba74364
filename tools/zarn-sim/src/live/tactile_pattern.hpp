#pragma once
// Tactile pressures of a hand closing on an object: each finger's zone presses when that finger is nearly
// closed and lets go when it opens, the palm with the fingers; so a contact comes and goes with the hand's
// cycle. Pressures are in kPa, a small positive noise floor where nothing touches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "live/motion_cycle.hpp"
#include "zarn/sim/tactile_mode.hpp"

namespace zarn::sim::live {

inline constexpr std::size_t kZones = 6;  // palm, thumb, index, middle, ring, pinky
// The glove's 744-cell grid (24 x 31) as the zones use it, zone after zone from cell 0; the cells after
// the last zone carry no reading (-1).
inline constexpr std::size_t kGloveGridCells = 744;
inline constexpr std::array<std::size_t, kZones> kGloveZoneLengths = {308, 50, 45, 60, 54, 55};
// The ZH1 hand's tactile glove: 768 cells, the palm first, then 96 per finger.
inline constexpr std::size_t kZh1GloveCells = 768;
inline constexpr std::array<std::size_t, kZones> kZh1GloveZoneLengths = {288, 96, 96, 96, 96, 96};

// The zone lengths and grid size of each layout: legacy firmware's 768-value grid with its longer finger zones,
// and for Corrupt a grid and zones of lengths no firmware has.
std::span<const std::size_t, kZones> zone_lengths(TactileLayout layout);
std::size_t grid_cells(TactileLayout layout);

// The ramp: zone z's value at position i is 1000·z + i.
std::array<std::vector<float>, kZones> zone_ramp(std::span<const std::size_t, kZones> lengths);

// How hard each zone presses, 0 to 1, for the fingers' closures (0 open to 1 closed, thumb first).
std::array<double, kZones> zone_contact(std::span<const double, kFingers> closure);

// The pressures of every zone, zone by zone in the lengths given.
std::array<std::vector<float>, kZones> zone_pressures(std::span<const double, kZones> contact,
                                                      std::span<const std::size_t, kZones> lengths,
                                                      std::uint64_t seed, std::uint32_t seq);

// The zones laid out on a grid of `cells`: zone after zone, -1 after the last.
std::vector<float> grid_of(const std::array<std::vector<float>, kZones>& zones, std::size_t cells);

}  // namespace zarn::sim::live
