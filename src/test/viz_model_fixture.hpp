#pragma once
// The viewer model fixtures of test/viz_model (written by its make_fixtures.py) as fetched model assets, and
// small STL files made to a size.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "viz/model/assets.hpp"

namespace zarn::cli::viz::test {

inline const std::filesystem::path fixture_dir = ZARN_VIZ_MODEL_DIR;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& p) {
  const auto bytes = read_bytes(p);
  return {bytes.begin(), bytes.end()};
}

inline MeshBytes shared(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The URDF with every fixture mesh: "meshes/x.stl" served at "fixture/meshes/x.stl".
inline FetchedModelAssets fixture_assets(const std::string& urdf_file) {
  FetchedModelAssets a;
  a.model_id = "fixture/" + urdf_file;
  a.urdf = read_text(fixture_dir / urdf_file);
  a.total_bytes = a.urdf.size();
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir / "meshes")) {
    const std::string name = entry.path().filename().string();
    const std::string path = "fixture/meshes/" + name;
    a.mesh_refs["meshes/" + name] = path;
    a.meshes[path] = shared(read_bytes(entry.path()));
    a.total_bytes += a.meshes[path]->size();
  }
  return a;
}

// A binary STL of `triangles` copies of one small triangle.
inline std::vector<std::uint8_t> binary_stl(std::uint32_t triangles) {
  std::vector<std::uint8_t> out(84 + std::size_t(triangles) * 50, 0);
  std::memcpy(out.data() + 80, &triangles, 4);
  const float corners[9] = {0, 0, 0, 0.01f, 0, 0, 0, 0.01f, 0};
  for (std::uint32_t i = 0; i < triangles; ++i) std::memcpy(out.data() + 84 + i * 50 + 12, corners, sizeof corners);
  return out;
}

// An ASCII STL of one triangle, padded with blanks to exactly `size` bytes (at least about 130).
inline std::vector<std::uint8_t> ascii_stl_of_size(std::size_t size) {
  std::string text =
      "solid pad\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";
  const std::string end = "endsolid pad\n";
  text.append(size - text.size() - end.size(), ' ');
  text += end;
  return {text.begin(), text.end()};
}

}  // namespace zarn::cli::viz::test
