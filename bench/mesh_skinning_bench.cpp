// The tactile point cloud's per-frame work against its anchor, measured in the same run:
//   TactilePointCloud/frame   one skin of the built-in hand mesh to a moving skeleton plus one pass over the taxel
//                             table (TactilePointCloud::compute), against
//   OneMatrix/2187            one 4 x 4 matrix applied to each of the mesh's 2187 vertices.
#include <benchmark/benchmark.h>

#include <cmath>

#include "algorithms/mesh_skinning/math_utils.hpp"
#include "algorithms/tactile_point_cloud.hpp"

namespace {

using namespace zarn::sdk;
using namespace zarn::sdk::algorithms;

// The mesh's rest skeleton with every finger bent a little further each frame.
std::array<Vec3f, 21> skeleton(std::size_t frame) {
  const HandMesh& m = hand_mesh(Handedness::Left);
  std::array<Vec3f, 21> j{};
  for (std::size_t k = 0; k < 21; ++k) {
    const auto name = mesh_skinning::kJointBones[k];
    if (name.empty()) continue;
    const auto b = std::ranges::find(m.bone_names, name) - m.bone_names.begin();
    j[k] = mesh_skinning::mesh_to_skeleton(Handedness::Left, m.bind_translations[b]);
    const float bend = 0.02f * static_cast<float>((frame % 16) * (k % 4));
    j[k][1] -= bend * std::abs(j[k][2]);
  }
  return j;
}

zarn::core::schemas::TactileZones zones() {
  zarn::core::schemas::TactileZones z;
  z.palm.assign(308, 1.0f);
  z.thumb.assign(50, 2.0f);
  z.index.assign(45, 3.0f);
  z.middle.assign(60, 4.0f);
  z.ring.assign(54, 5.0f);
  z.pinky.assign(55, 6.0f);
  return z;
}

void PointCloudFrame(benchmark::State& state) {
  TactilePointCloud cloud(Handedness::Left);
  const auto z = zones();
  std::array<std::array<Vec3f, 21>, 16> frames;
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = skeleton(i);
  std::size_t i = 0;
  for (auto _ : state) {
    auto placed = cloud.compute(frames[i++ % frames.size()], z);
    benchmark::DoNotOptimize(placed.positions.data());
  }
}
BENCHMARK(PointCloudFrame)->Name("TactilePointCloud/frame");

void OneMatrix(benchmark::State& state) {
  const HandMesh& m = hand_mesh(Handedness::Left);
  const Mat4f matrix = mesh_skinning::rigid_matrix({0.1f, 0.2f, 0.3f, 0.9f}, {0.01f, 0.02f, 0.03f});
  std::vector<Vec3f> out(m.positions.size());
  for (auto _ : state) {
    for (std::size_t v = 0; v < m.positions.size(); ++v) {
      const auto [x, y, z] = m.positions[v];
      out[v] = {matrix[0] * x + matrix[4] * y + matrix[8] * z + matrix[12],
                matrix[1] * x + matrix[5] * y + matrix[9] * z + matrix[13],
                matrix[2] * x + matrix[6] * y + matrix[10] * z + matrix[14]};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(OneMatrix)->Name("OneMatrix/2187");

}  // namespace
