#pragma once
// The built-in skinned hand mesh on which the glove's taxels sit: one per hand side, built once from the embedded
// left-hand data (the right hand is its mirror across x = 0) and shared read-only afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk::algorithms {

using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;  // x, y, z, w
using Mat4f = std::array<float, 16>;  // column-major

inline constexpr std::size_t kMeshVertices = 2187;
inline constexpr std::size_t kMeshIndices = 12954;
inline constexpr std::size_t kMeshBones = 25;

struct HandMesh {
  std::vector<Vec3f> positions;                      // rest pose, metres, mesh coordinates
  std::vector<std::array<std::uint16_t, 4>> joints;  // bone of each influence
  std::vector<std::array<float, 4>> weights;         // an influence of weight 0 is skipped
  std::vector<std::uint16_t> indices;                // triangles, counter-clockwise seen from outside
  std::vector<std::string> bone_names;
  std::vector<std::int16_t> parents;  // -1: none
  std::vector<Vec3f> bind_translations;
  std::vector<Quatf> bind_rotations;
  std::vector<Mat4f> inverse_bind_matrices;
  Mat4f mesh_bind_matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// The mesh of that side, built on first use.
const HandMesh& hand_mesh(Handedness side);

// The mesh data as the generator writes them; malformed data is a fatal internal error.
HandMesh parse_hand_mesh(std::string_view bytes);
// The mirror across x = 0: positions and translations with x negated, rotations (x, y, z, w) as (-x, y, z, -w),
// inverse bind matrices as S·M·S with S = diag(-1, 1, 1, 1), and every triangle's winding reversed.
HandMesh mirror_hand_mesh(const HandMesh& mesh);
// The counts every mesh must have, checked in a fixed order; a mismatch is a fatal internal error.
void check_hand_mesh(const HandMesh& mesh);

// Built-in data that break their own invariants are a defect of the program: the message, then abort.
[[noreturn]] void fatal_internal_error(std::string_view message);

}  // namespace zarn::sdk::algorithms
