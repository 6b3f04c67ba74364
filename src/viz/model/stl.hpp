#pragma once
// STL meshes, ASCII or binary: the reader that yields their triangles, and the check every mesh the viewer
// draws passes first (finite vertices, at least one triangle, the box around them). The bytes are outside
// data: nothing is read past them, and nothing is allocated from a count before the bytes are known to hold it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace zarn::cli::viz {

struct StlTriangle {
  std::array<std::array<float, 3>, 3> vertices{};  // x, y, z of each corner; the stored normal is not kept
};

// ASCII when the bytes start with "solid" and a space (or other blank), unless their size is exactly what a
// binary file of the count at byte 80 needs: binary files whose header begins with "solid" exist.
std::expected<std::vector<StlTriangle>, Error> read_stl(std::span<const std::uint8_t> bytes);

// The axis-aligned box around every vertex, in the file's own units.
struct MeshBounds {
  std::array<float, 3> center{};
  std::array<float, 3> half_extents{};
  friend bool operator==(const MeshBounds&, const MeshBounds&) = default;
};

// `name` (a mesh path) is for the messages only.
std::expected<MeshBounds, Error> check_stl_mesh(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace zarn::cli::viz
