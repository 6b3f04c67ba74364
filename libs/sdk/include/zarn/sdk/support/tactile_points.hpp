#pragma once
// Two steps of the glove's tactile pipeline: the taxels of its layout placed on the hand mesh with their values,
// and the first five entries of a contact baseline.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::sdk {

// Where one taxel of the glove's tactile layout sits: its sensor (0 to 5), its cell in that sensor's frame and
// its vertex of the hand mesh.
struct TaxelRef {
  std::uint8_t sensor = 0;
  std::uint32_t cell = 0;
  std::uint32_t vertex = 0;
};

using Point3 = std::array<float, 3>;

struct TactilePoints {
  std::vector<Point3> points;
  std::vector<float> values;
};

// Taxel i goes to position i of both lists: its vertex's position (the origin, with a WARN, for a vertex beyond
// the mesh) and the value at its cell of its sensor's frame (0 for a sensor above 5 or a cell beyond the frame).
void map_taxels_to_points(std::span<const TaxelRef> layout, std::span<const Point3> mesh_vertices,
                          std::span<const std::vector<float>> frames, TactilePoints& out);

// The first four values of each of the first five entries (20 values); none with four entries or fewer.
std::optional<std::array<double, 20>> first_five_contact_entries(std::span<const std::array<double, 4>> entries);

}  // namespace zarn::sdk
