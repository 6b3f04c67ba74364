#pragma once
// The glove's 526 taxels on the skinned hand mesh: where each sits (a mesh vertex) and which zone value it reads,
// placed anew for every hand skeleton.

#include <span>
#include <vector>

#include "algorithms/mesh_skinning/skinner.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sdk/support/tactile_points.hpp"

namespace zarn::sdk::algorithms {

inline constexpr std::size_t kTaxels = 526;

// The same for both hands. Taxel k sits on mesh vertex `vertex[k]` and reads position `index[k]` of zone
// `zone[k]`'s vector (0 palm, 1 thumb, 2 index, 3 middle, 4 ring, 5 pinky; positions start at 1).
struct TaxelTable {
  std::vector<std::uint16_t> vertex;
  std::vector<std::uint16_t> index;
  std::vector<std::uint8_t> zone;
};

// The built-in table, read once.
const TaxelTable& taxel_table();

class TactilePointCloud {
 public:
  explicit TactilePointCloud(Handedness side);

  struct Placed {
    std::span<const Vec3f> positions;  // skeleton coordinates, metres
    std::span<const float> values;
  };
  // Skins the mesh to the joints and reads each taxel's value (0 where its zone vector is too short); the views
  // stay valid until the next call.
  Placed compute(std::span<const Vec3f, mesh_skinning::kSkeletonJoints> joints,
                 const core::schemas::TactileZones& zones);

 private:
  mesh_skinning::MeshSkinner skinner_;
  std::vector<TaxelRef> layout_;
  std::array<std::vector<float>, 6> zones_;
  TactilePoints points_;
};

}  // namespace zarn::sdk::algorithms
