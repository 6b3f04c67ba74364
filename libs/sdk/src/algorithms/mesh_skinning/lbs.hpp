#pragma once
// Linear blend skinning: each vertex the weighted sum of its bones' skinning matrices applied to it.

#include <span>

#include "algorithms/mesh_data.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {

// Weights are used as stored; an influence of weight exactly 0 is skipped. `out` has one entry per vertex.
void linear_blend_skin(std::span<const Vec3f> positions, std::span<const std::array<std::uint16_t, 4>> joints,
                       std::span<const std::array<float, 4>> weights, std::span<const Mat4f> skinning,
                       std::span<Vec3f> out);

}  // namespace zarn::sdk::algorithms::mesh_skinning
