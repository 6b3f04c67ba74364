/*
 * Gives the model parsers their shared groundwork: the byte ceiling, the URDF parse with its
 * errors turned into this program's type, and the mesh lookup by exact filename.
 */
#include "viz/model/assets.hpp"

namespace zarn::cli::viz {

std::uint64_t model_asset_budget(const VizConfig& config) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // A limit of 64 MiB gives 63 MiB; comparing first keeps the unsigned subtraction from wrapping.
  return config.grpc_memory_limit < mib ? 0 : config.grpc_memory_limit - mib;
}

std::expected<gauge::UrdfTree, Error> read_model_urdf(std::string_view text) {
  auto tree = gauge::read_urdf_lenient(text);
  if (tree) return std::move(*tree);
  // caused_by wraps an existing cause, so the chain is collected outermost first and rebuilt from
  // its innermost message, which keeps the nesting.
  std::vector<const gauge::Error*> levels;
  for (const gauge::Error* e = &tree.error(); e != nullptr; e = e->cause()) levels.push_back(e);
  Error out(levels.back()->message());
  for (auto it = levels.rbegin() + 1; it != levels.rend(); ++it) out = Error::caused_by((*it)->message(), std::move(out));
  return std::unexpected(std::move(out));
}

std::expected<std::string, Error> resolve_mesh_reference(const FetchedModelAssets& assets, std::string_view filename) {
  const auto it = assets.mesh_refs.find(filename);
  if (it == assets.mesh_refs.end()) {
    return std::unexpected(Error("resolved URDF " + assets.model_id + " has no mesh reference " + std::string(filename)));
  }
  return it->second;
}

}  // namespace zarn::cli::viz
