/*
 * Picks the two meshes the viewer needs out of a glove URDF and refuses the model if either is
 * ambiguous, absent or malformed. parse_glove_model parses the text once and runs
 * load_glove_sensor_mesh for each sensor kind; that call goes from visuals to mesh paths to
 * fetched bytes to an STL check. The returned model shares the fetched buffers instead of copying
 * them.
 */
#include "viz/model/glove.hpp"

#include <set>
#include <string>

namespace zarn::cli::viz {
namespace {

// Folds ASCII capitals by hand, so the locale plays no part: "coil.STL" passes.
bool ends_with_stl(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return tail == ".stl";
}

}  // namespace

std::expected<GloveSensorMesh, Error> load_glove_sensor_mesh(const FetchedModelAssets& assets,
                                                             const gauge::UrdfTree& urdf, GloveSensorKind kind) {
  const std::string name = kind == GloveSensorKind::Tx ? "TX" : "RX";
  // A set, because several links may draw the same mesh: five coils that resolve to one file leave
  // one path. No path, or two different ones, fails the size test below.
  std::set<std::string> paths;
  for (const gauge::UrdfVisual& v : urdf.visuals) {
    const bool candidate = kind == GloveSensorKind::Tx ? v.link == "emf_tx_base" : v.link.ends_with("_rx_coil");
    if (!candidate || v.geometry != gauge::UrdfVisual::Geometry::Mesh) continue;
    auto path = resolve_mesh_reference(assets, v.mesh_filename);
    if (!path) return std::unexpected(std::move(path).error());
    paths.insert(std::move(*path));
  }
  if (paths.size() != 1) return fail("glove URDF must reference one shared " + name + " mesh");
  const std::string& path = *paths.begin();
  if (!ends_with_stl(path)) return fail("unsupported glove " + name + " mesh format");
  const auto it = assets.meshes.find(path);
  if (it == assets.meshes.end() || it->second == nullptr) {
    return fail("glove URDF references missing " + name + " mesh " + path);
  }
  if (it->second->empty()) return fail("glove " + name + " mesh is empty");
  auto bounds = check_stl_mesh(path, *it->second);
  if (!bounds) return std::unexpected(std::move(bounds).error());
  return GloveSensorMesh{.bytes = it->second, .bounds = *bounds};
}

std::expected<GloveVizModel, Error> parse_glove_model(const FetchedModelAssets& assets) {
  auto urdf = with_context(read_model_urdf(assets.urdf), "failed to parse glove model URDF");
  if (!urdf) return std::unexpected(std::move(urdf).error());
  auto tx = load_glove_sensor_mesh(assets, *urdf, GloveSensorKind::Tx);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto rx = load_glove_sensor_mesh(assets, *urdf, GloveSensorKind::Rx);
  if (!rx) return std::unexpected(std::move(rx).error());
  constexpr std::uint64_t limit = 7 * 1024 * 1024;  // the two meshes together stay below it
  // Widened before adding. A sum of exactly 7340032 bytes is refused, 7340031 passes.
  const std::uint64_t bytes = std::uint64_t(tx->bytes->size()) + rx->bytes->size();
  if (bytes >= limit) {
    return fail("glove sensor assets need " + std::to_string(bytes) + " bytes, exceeding the visualization history budget");
  }
  return GloveVizModel{.tx_mesh = tx->bytes, .rx_mesh = rx->bytes, .rx_bounds = rx->bounds};
}

}  // namespace zarn::cli::viz
