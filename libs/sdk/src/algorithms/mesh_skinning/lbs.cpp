/*
 * Moves each vertex by its weighted bone matrices in one pass, writing results by vertex index.
 */
#include "algorithms/mesh_skinning/lbs.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {

void linear_blend_skin(std::span<const Vec3f> positions, std::span<const std::array<std::uint16_t, 4>> joints,
                       std::span<const std::array<float, 4>> weights, std::span<const Mat4f> skinning,
                       std::span<Vec3f> out) {
  for (std::size_t v = 0; v < positions.size(); ++v) {
    const auto [x, y, z] = positions[v];
    float sx = 0, sy = 0, sz = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const float w = weights[v][k];
      if (w == 0.0f) continue;
      const Mat4f& m = skinning[joints[v][k]];
      // Matrices are column-major, so elements 12 to 14 hold the translation. Weights are not
      // renormalised: a sum below 1 pulls the vertex towards the origin.
      sx += w * (m[0] * x + m[4] * y + m[8] * z + m[12]);
      sy += w * (m[1] * x + m[5] * y + m[9] * z + m[13]);
      sz += w * (m[2] * x + m[6] * y + m[10] * z + m[14]);
    }
    out[v] = {sx, sy, sz};
  }
}

}  // namespace zarn::sdk::algorithms::mesh_skinning
