/*
 * Gives each taxel a position on the skinned hand mesh and a pressure value. The embedded table is
 * checked and parsed on first use; the constructor turns it into layout_ and sizes points_ to
 * match. Each compute call then skins the mesh, copies the zone vectors and fills points_ through
 * that layout.
 */
#include "algorithms/tactile_point_cloud.hpp"

#include <cstring>
#include <mutex>

namespace zarn::sdk::algorithms {
namespace embedded {
extern const std::string_view kTaxelTable;
}  // namespace embedded

namespace {

TaxelTable parse_taxel_table(std::string_view bytes) {
  std::uint32_t version = 0, n = 0;
  if (bytes.size() < 12 || bytes.substr(0, 4) != "ZTXL") fatal_internal_error("taxel table of unknown format");
  std::memcpy(&version, bytes.data() + 4, 4);
  std::memcpy(&n, bytes.data() + 8, 4);
  // Each taxel takes 5 bytes, two for the vertex, two for the index and one for the zone, stored
  // as three consecutive arrays: 526 taxels make 12 + 2630 = 2642 bytes. Checking this first keeps
  // the copies below within the data.
  if (version != 1 || n != kTaxels || bytes.size() != 12 + 5 * std::size_t{n}) {
    fatal_internal_error("taxel table count mismatch");
  }
  TaxelTable t;
  t.vertex.resize(n);
  t.index.resize(n);
  t.zone.resize(n);
  std::memcpy(t.vertex.data(), bytes.data() + 12, 2 * n);
  std::memcpy(t.index.data(), bytes.data() + 12 + 2 * n, 2 * n);
  std::memcpy(t.zone.data(), bytes.data() + 12 + 4 * n, n);
  return t;
}

}  // namespace

const TaxelTable& taxel_table() {
  static const TaxelTable table = parse_taxel_table(embedded::kTaxelTable);
  return table;
}

TactilePointCloud::TactilePointCloud(Handedness side) : skinner_(side) {
  const TaxelTable& t = taxel_table();
  layout_.reserve(t.vertex.size());
  for (std::size_t k = 0; k < t.vertex.size(); ++k) layout_.push_back({t.zone[k], t.index[k], t.vertex[k]});
  points_.points.assign(layout_.size(), Vec3f{});
  points_.values.assign(layout_.size(), 0.0f);
}

TactilePointCloud::Placed TactilePointCloud::compute(std::span<const Vec3f, mesh_skinning::kSkeletonJoints> joints,
                                                     const core::schemas::TactileZones& zones) {
  const auto vertices = skinner_.skin(joints);
  // Copied into buffers of our own, whose room is kept from frame to frame.
  zones_[0].assign(zones.palm.begin(), zones.palm.end());
  // The slot order must match the table's zone numbers, or taxels would read another finger's
  // values.
  zones_[1].assign(zones.thumb.begin(), zones.thumb.end());
  zones_[2].assign(zones.index.begin(), zones.index.end());
  zones_[3].assign(zones.middle.begin(), zones.middle.end());
  zones_[4].assign(zones.ring.begin(), zones.ring.end());
  zones_[5].assign(zones.pinky.begin(), zones.pinky.end());
  map_taxels_to_points(layout_, vertices, zones_, points_);
  return {points_.points, points_.values};
}

}  // namespace zarn::sdk::algorithms
