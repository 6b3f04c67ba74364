#pragma once
// What the viewer's model parsers start from: a URDF text with its mesh files as fetched, and the byte budget
// every model must stay strictly below.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

namespace zarn::cli::viz {

// Shared read-only: the model and the viewer's logged assets hold the same buffer.
using MeshBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FetchedModelAssets {
  std::string model_id = {};  // names the model in messages
  std::string urdf = {};      // UTF-8
  // Mesh filename exactly as the URDF writes it -> the mesh path that serves it.
  std::map<std::string, std::string, std::less<>> mesh_refs = {};
  std::map<std::string, MeshBytes, std::less<>> meshes = {};  // by mesh path
  std::uint64_t total_bytes = 0;  // everything fetched, the URDF included
};

// "The visualization history budget": the viewer's memory limit less 1 MiB, 0 below 1 MiB. A byte count is
// acceptable only when strictly below it.
std::uint64_t model_asset_budget(const VizConfig& config);

// The URDF reader the viewer's models share: it keeps the document as written (every joint type, joints that
// reach no root), so that the models can name such faults themselves.
std::expected<gauge::UrdfTree, Error> read_model_urdf(std::string_view text);

std::expected<std::string, Error> resolve_mesh_reference(const FetchedModelAssets& assets, std::string_view filename);

}  // namespace zarn::cli::viz
