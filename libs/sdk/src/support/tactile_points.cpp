#include "zarn/sdk/support/tactile_points.hpp"

#include <algorithm>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk {

void map_taxels_to_points(std::span<const TaxelRef> layout, std::span<const Point3> mesh_vertices,
                          std::span<const std::vector<float>> frames, TactilePoints& out) {
  constexpr std::uint8_t kMaxSensor = 5;
  out.points.resize(layout.size());
  out.values.resize(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const TaxelRef& t = layout[i];
    if (t.vertex < mesh_vertices.size()) {
      out.points[i] = mesh_vertices[t.vertex];
    } else {
      rt::log::warn("zarn_sdk::algorithms::tactile_point_cloud", "taxel {}: vertex index {} out of bounds, using origin",
                    i, t.vertex);
      out.points[i] = Point3{0, 0, 0};
    }
    const bool readable = t.sensor <= kMaxSensor && t.sensor < frames.size() && t.cell < frames[t.sensor].size();
    out.values[i] = readable ? frames[t.sensor][t.cell] : 0.0f;
  }
}

std::optional<std::array<double, 20>> first_five_contact_entries(std::span<const std::array<double, 4>> entries) {
  if (entries.size() < 5) return std::nullopt;
  std::array<double, 20> out{};
  for (std::size_t e = 0; e < 5; ++e) std::ranges::copy(entries[e], out.begin() + static_cast<std::ptrdiff_t>(e * 4));
  return out;
}

}  // namespace zarn::sdk
