// Origins as transforms, and the STL check every viewer mesh passes: bounds that an outside reader (admesh)
// agrees with, both file forms, and the refusals of damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <regex>

#include "viz/model/stl.hpp"
#include "viz/model/transform.hpp"
#include "viz_model_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using test::fixture_dir;
using test::read_bytes;

TEST(VizOriginTransform, Goldens) {
  constexpr double half_pi = std::numbers::pi / 2;
  EXPECT_TRUE(origin_to_transform({0, 0, 0}, {0, 0, 0}).isApprox(Transform::Identity()));

  // A fourth component of 0 makes the vector a direction, so the translation column cannot touch
  // it. A quarter turn about x carries +y to +z; a turn of the wrong sign would give -z.
  const Transform roll = origin_to_transform({0, 0, 0}, {half_pi, 0, 0});
  EXPECT_TRUE((roll * Eigen::Vector4f(0, 1, 0, 0)).isApprox(Eigen::Vector4f(0, 0, 1, 0), 1e-6f));

  const Transform yaw = origin_to_transform({1, 0, 0}, {0, 0, half_pi});
  EXPECT_TRUE((yaw * Eigen::Vector4f(1, 0, 0, 0)).isApprox(Eigen::Vector4f(0, 1, 0, 0), 1e-6f));
  // The translation sits in column 3 above a closing 1, and unlike the rotated directions it is
  // compared without a tolerance.
  EXPECT_EQ(yaw.col(3), Eigen::Vector4f(1, 0, 0, 1));
  EXPECT_EQ(yaw.row(3), Eigen::RowVector4f(0, 0, 0, 1));
}

// admesh's "Min X = a, Max X = b" lines, as centre and half extents.
MeshBounds admesh_bounds(const std::filesystem::path& file) {
  std::string out;
  // Standard error goes into the same pipe, so `out` also shows what a failing admesh run
  // complained about.
  std::FILE* p = ::popen(("admesh '" + file.string() + "' 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  MeshBounds b;
  const char* axes = "XYZ";
  for (int k = 0; k < 3; ++k) {
    std::smatch m;
    // The ` *` after each equals sign accepts padding before a number, and `\S+` takes the number
    // whatever its sign or notation, giving back the comma that the pattern needs next.
    const std::regex line(std::string("Min ") + axes[k] + " = *(\\S+), Max " + axes[k] + " = *(\\S+)");
    EXPECT_TRUE(std::regex_search(out, m, line)) << out;
    // A failed search leaves `m` empty, and std::stof would throw on the empty groups, so the axis
    // keeps its default after the failure is recorded.
    if (m.empty()) continue;
    const float lo = std::stof(m[1]);
    const float hi = std::stof(m[2]);
    // Limits of -1 and 3, for example, become centre 1 and half extent 2.
    b.center[k] = (lo + hi) / 2;
    b.half_extents[k] = (hi - lo) / 2;
  }
  return b;
}

TEST(VizStlMesh, AsciiAndBinaryFormsAgreeWithAdmesh) {
  const auto ascii = check_stl_mesh("phalanx.stl", read_bytes(fixture_dir / "meshes/phalanx.stl"));
  const auto binary = check_stl_mesh("phalanx_binary.stl", read_bytes(fixture_dir / "meshes/phalanx_binary.stl"));
  ASSERT_TRUE(ascii.has_value()) << ascii.error().alternate();
  ASSERT_TRUE(binary.has_value()) << binary.error().alternate();
  // Our own bounds must be identical for both forms, while the comparison with admesh allows 2e-6
  // because its numbers have passed through printed decimals.
  EXPECT_EQ(*ascii, *binary);
  for (const char* file : {"phalanx.stl", "phalanx_binary.stl"}) {
    SCOPED_TRACE(file);
    const MeshBounds theirs = admesh_bounds(fixture_dir / "meshes" / file);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(theirs.center[k], ascii->center[k], 2e-6);
      EXPECT_NEAR(theirs.half_extents[k], ascii->half_extents[k], 2e-6);
    }
  }
}

TEST(VizStlMesh, BinaryWhoseHeaderStartsWithSolidReadsAsBinary) {
  const auto bytes = read_bytes(fixture_dir / "meshes/tip.stl");
  // The first word of the header is what an ASCII file would begin with, so the case proves
  // something only while the fixture keeps it.
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "solid ");
  const auto b = check_stl_mesh("tip.stl", bytes);
  ASSERT_TRUE(b.has_value()) << b.error().alternate();
  EXPECT_EQ(read_stl(bytes)->size(), 12u);
  EXPECT_NEAR(b->center[2], 0.009f, 1e-7);
  EXPECT_NEAR(b->half_extents[0], 0.006f, 1e-7);
}

// The vector holds just the characters of the view, with no terminating zero, so "not an stl"
// counts as 10 bytes.
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(VizStlMesh, DamagedOrEmptyMeshesAreRefused) {
  const auto good = read_bytes(fixture_dir / "meshes/phalanx_binary.stl");
  // A binary STL takes 84 bytes plus 50 for each triangle: 84 + 12 * 50 = 684, and dropping one
  // byte leaves the 683 that the message reports.
  auto truncated = good;
  truncated.pop_back();
  auto huge_count = good;
  // Bytes 80 to 83 hold the triangle count, and four 0xFF bytes read as 4294967295, far more
  // triangles than the data can hold.
  for (int i = 80; i < 84; ++i) huge_count[i] = 0xFF;
  auto nan_binary = good;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Past the 84 leading bytes, three whole triangles and the fourth one's 12-byte normal, another
  // 4 bytes reach the y of its first vertex, at offset 250.
  std::memcpy(nan_binary.data() + 84 + 50 * 3 + 12 + 4, &nan, 4);
  const std::string facet = "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n";

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> chain;  // outermost first; a prefix of the last is enough
  };
  // A single-entry chain means the file was readable but its content is refused; two entries wrap
  // a format error in the mesh's name. In "ascii cut inside a facet", 50 characters end right
  // after the second "vertex ", before any of its coordinates.
  const Case cases[] = {
      {"truncated binary", truncated, {"invalid STL mesh m.stl", "binary STL declares 12 triangles in 684 bytes but has 683"}},
      {"count past the end", huge_count, {"invalid STL mesh m.stl", "binary STL declares 4294967295 triangles"}},
      {"shorter than a header", text_bytes("not an stl"), {"invalid STL mesh m.stl", "binary STL of 10 bytes"}},
      {"no bytes", {}, {"invalid STL mesh m.stl", "binary STL of 0 bytes"}},
      {"empty binary", test::binary_stl(0), {"STL mesh m.stl contains no triangles"}},
      {"empty ascii", text_bytes("solid e\nendsolid e\n"), {"STL mesh m.stl contains no triangles"}},
      {"NaN vertex, binary", nan_binary, {"STL mesh m.stl contains non-finite vertices"}},
      {"NaN vertex, ascii", text_bytes("solid n\n" + std::regex_replace(facet, std::regex("vertex 1 0 0"), "vertex 1 nan 0") + "endsolid n\n"),
       {"STL mesh m.stl contains non-finite vertices"}},
      {"ascii without its end", text_bytes("solid t\n" + facet), {"invalid STL mesh m.stl", "ASCII STL expects 'facet' or 'endsolid'"}},
      {"ascii cut inside a facet", text_bytes("solid t\n" + facet.substr(0, 50)), {"invalid STL mesh m.stl", "ASCII STL"}},
      {"ascii bad number", text_bytes("solid t\n" + std::regex_replace(facet, std::regex("vertex 0 1 0"), "vertex 0 1e 0") + "endsolid t\n"),
       {"invalid STL mesh m.stl", "ASCII STL has a malformed number '1e'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_stl_mesh("m.stl", c.bytes);
    ASSERT_FALSE(got.has_value());
    const auto chain = got.error().chain();
    // Equal sizes are required first, since the lines below index both chains together and call
    // `back()`.
    ASSERT_EQ(chain.size(), c.chain.size()) << got.error().alternate();
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]);
    EXPECT_TRUE(chain.back().starts_with(c.chain.back())) << chain.back();
  }
}

}  // namespace
}  // namespace zarn::cli::viz
