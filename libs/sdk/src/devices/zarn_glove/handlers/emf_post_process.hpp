#pragma once
// The EMF reach planes: per finger a plane in the transmitter frame on whose positive side every position the
// finger's receiver coil can reach lies, built from the hand URDF. A dipole field cannot tell a receiver at p
// from one at -p; the plane can. The URDF must have the joint structure the glove's EMF geometry assumes (the
// transmitter joint and five finger chains); the reach is sampled on a fixed grid of built-in joint ranges.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace zarn::sdk::glove {

struct ReachPlane {
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // unit, transmitter frame
  float offset = 0;                                  // d: p is inside when normal·p + d ≥ -0.01
};

struct EmfReachPlanes {
  bool enabled = false;
  std::array<ReachPlane, 5> planes{};  // thumb, index, middle, ring, pinky
  // The thumb coil's sampled positions (transmitter frame): where a thumb lying across the palm is, the plane alone
  // often admits both p and -p.
  std::vector<Eigen::Vector3f> thumb_reach;
};

// The five planes (enabled), or the first structural or numeric fault found, as text.
std::expected<EmfReachPlanes, std::string> build_emf_reach_planes(std::string_view urdf, bool is_right);

// For chain k: 0 when p is inside and -p is not (keep p), 1 when only -p is inside (use -p), 2 when both or
// neither are, or k > 4 (undecided).
int reach_plane_side(const EmfReachPlanes& planes, std::size_t k, const Eigen::Vector3f& p);

// For the thumb: 0 when p lies clearly nearer the thumb's sampled reach than -p does (keep p), 1 when -p does (use
// -p), 2 when neither is clearly nearer, p is not finite or there are no samples (undecided).
int thumb_reach_side(const EmfReachPlanes& planes, const Eigen::Vector3f& p);

// n0 turned towards tau by their angle, at most 12 degrees (both unit).
Eigen::Vector3f tilt_towards(const Eigen::Vector3f& n0, const Eigen::Vector3f& tau);

// Per movable joint of chain k the sample values of the reach grid (radians), mirrored for a left hand.
std::vector<std::vector<float>> reach_sample_grid(std::size_t k, bool is_right);

// The sample values of one joint range (radians): the five quarter points, and 0 when the range holds 0 and no
// sample is near it.
std::vector<float> reach_samples(float lo, float hi);

}  // namespace zarn::sdk::glove
