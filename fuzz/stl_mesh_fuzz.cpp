// Whatever bytes a mesh file holds, the STL check returns bounds or an error: never a crash, a read past the
// bytes, or an allocation the bytes cannot back. Bounds it returns are finite and contain every vertex.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "viz/model/stl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::cli::viz;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto bounds = check_stl_mesh("fuzz.stl", bytes);
  if (!bounds) return 0;
  const auto triangles = read_stl(bytes);
  if (!triangles || triangles->empty()) std::abort();
  for (const StlTriangle& t : *triangles) {
    for (const auto& v : t.vertices) {
      for (int k = 0; k < 3; ++k) {
        const double c = bounds->center[k];
        const double h = bounds->half_extents[k];
        if (!std::isfinite(c) || !std::isfinite(h) || !(std::abs(v[k] - c) <= h + 1e-6 * (std::abs(c) + h) + 1e-37)) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
