#pragma once
// The glove as the viewer draws it: the EMF transmitter's mesh and the one mesh every receiver coil shares.

#include <cstdint>
#include <expected>
#include <string_view>

#include "error/error.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "viz/model/assets.hpp"
#include "viz/model/stl.hpp"

namespace zarn::cli::viz {

struct GloveVizModel {
  MeshBytes tx_mesh;
  MeshBytes rx_mesh;
  MeshBounds rx_bounds;
};

// The TX mesh of the link "emf_tx_base" and the RX mesh of the links named "*_rx_coil"; together below 7 MiB.
std::expected<GloveVizModel, Error> parse_glove_model(const FetchedModelAssets& assets);

enum class GloveSensorKind : std::uint8_t { Tx, Rx };

struct GloveSensorMesh {
  MeshBytes bytes;
  MeshBounds bounds;
};
std::expected<GloveSensorMesh, Error> load_glove_sensor_mesh(const FetchedModelAssets& assets,
                                                             const gauge::UrdfTree& urdf, GloveSensorKind kind);

}  // namespace zarn::cli::viz
