// The hand viewer's drawing primitives: transform parts, the root flip, arrows and cones, cone triangles,
// force colours, taxel anchors and transform chunks.
#include <gtest/gtest.h>

#include <cmath>

#include "viz/scene.hpp"
#include "viz_hand_fixture.hpp"

namespace zarn::cli::viz {
namespace {

// Hand-worked inputs go through the scene primitives, and the results are compared exactly where
// no rounding is expected and within a tolerance elsewhere. The arrow and cone index tests rest on
// one vertex layout: each cone owns CONE_VERTICES consecutive entries, with the side's rim at 0 to
// 15, the tip at 16, the base's rim at 17 to 32 and the base centre at 33. The last test logs into
// a memory sink and reads the messages back.
Transform diag(float x, float y, float z) {
  Transform m = Transform::Identity();
  m(0, 0) = x, m(1, 1) = y, m(2, 2) = z;
  return m;
}

// The tolerance is absolute, on the length of the difference. A NaN in either vector fails the
// check, because no comparison with NaN is true.
void expect_near(const Eigen::Vector3f& got, const Eigen::Vector3f& want, float tolerance = 1e-6f) {
  EXPECT_LT((got - want).norm(), tolerance) << got.transpose() << " is not " << want.transpose();
}
Eigen::Vector3f v3(const velna::Vec3& v) { return {v[0], v[1], v[2]}; }

TEST(VizScene, DecomposesTransformsIntoRotationScaleAndTranslation) {
  struct Case {
    const char* name;
    Transform m;
    Eigen::Vector4f quat;  // x, y, z, w
    Eigen::Vector3f scale, translation;
  };
  Transform turned = origin_to_transform({1, 2, 3}, {0, 0, M_PI / 2});
  // Scaling a column stretches the local y axis before the turn: (-1, 0, 0) becomes (-3, 0, 0),
  // whose length 3 is the expected scale. Scaling a row would stretch the parent's axis instead.
  turned.col(1) *= 3;  // scale y 3
  // The mirror has a negative determinant, which no rotation can give, so the sign has to go into
  // the x scale. The root flip negates two axes, which is a plain half turn about x with scale 1.
  const Case cases[] = {
      {"identity", Transform::Identity(), {0, 0, 0, 1}, {1, 1, 1}, {0, 0, 0}},
      {"mirror", diag(-1, 1, 1), {0, 0, 0, 1}, {-1, 1, 1}, {0, 0, 0}},
      {"root flip", ROOT_FLIP, {1, 0, 0, 0}, {1, 1, 1}, {0, 0, 0}},
      {"quarter turn about z", turned, {0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, {1, 3, 1}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = decompose_transform(c.m);
    // q and -q are the same rotation, but this compares coefficients, so the sign of the
    // quaternion is pinned too.
    EXPECT_LT((p.rotation.coeffs() - c.quat).norm(), 1e-6f) << p.rotation.coeffs().transpose();
    expect_near(p.scale, c.scale);
    expect_near(p.translation, c.translation);
  }
  EXPECT_TRUE(std::isnan(decompose_transform(diag(NAN, 1, 1)).scale.x()));
}

TEST(VizScene, RootFlipIsWrittenWithTheSinglePrecisionSineOfPi) {
  EXPECT_EQ(ROOT_FLIP.col(0), Eigen::Vector4f(1, 0, 0, 0));
  // Single-precision pi lies slightly above pi, so its sine is about -8.74e-8, not 0. A half turn
  // about x puts (cos, sin) in this column and (-sin, cos) in the next, hence the opposite signs.
  // The comparison is exact: plain zeros would fail.
  EXPECT_EQ(ROOT_FLIP.col(1), Eigen::Vector4f(0, -1, -8.742278e-8f, 0));
  EXPECT_EQ(ROOT_FLIP.col(2), Eigen::Vector4f(0, 8.742278e-8f, -1, 0));
  EXPECT_EQ(ROOT_FLIP.col(3), Eigen::Vector4f(0, 0, 0, 1));
}

TEST(VizScene, ArrowsSplitIntoAShaftAndAConeOf34Vertices) {
  const velna::Color c{1, 2, 3, 4};
  const ArrowSpec arrows[] = {{{0, 0, 0}, {0, 0, 0}, c}, {{0, 0, 0}, {0, 0, 0.001f}, c}, {{0, 0, 0}, {0.0004f, 0, 0}, c}, {{1, 0, 0}, {0, 0, -0.01f}, c}};
  // The radii of shaft and cone come first, then the cone's largest length. Three quarters of an
  // arrow reach that 0.6 mm at 0.8 mm, so the 1 mm arrow is capped and the 0.4 mm one is not.
  const auto g = build_arrow_geometry(arrows, 0.0001f, 0.0003f, 0.0006f);
  ASSERT_EQ(g.shaft_lengths.size(), 4u);
  // The zero arrow keeps its slot, so arrow i always starts at vertex i * CONE_VERTICES.
  ASSERT_EQ(g.cone_positions.size(), 4 * CONE_VERTICES);
  // A zero arrow: no shaft, and a cone of radius 0 at the origin.
  EXPECT_EQ(g.shaft_lengths[0], 0);
  EXPECT_EQ(g.shaft_radii[0], 0);
  for (std::size_t i = 0; i < CONE_VERTICES; ++i) EXPECT_EQ(v3(g.cone_positions[i]), Eigen::Vector3f::Zero());
  // 1 mm: cone 0.6 mm (the largest), shaft 0.4 mm; 0.4 mm: cone 0.3 mm (three quarters).
  EXPECT_NEAR(g.shaft_lengths[1], 0.0004f, 1e-9f);
  EXPECT_NEAR((v3(g.cone_positions[CONE_VERTICES + 16]) - v3(g.cone_positions[CONE_VERTICES + 33])).norm(), 0.0006f, 1e-9f);
  EXPECT_NEAR(g.shaft_lengths[2], 0.0001f, 1e-9f);
  EXPECT_NEAR((v3(g.cone_positions[2 * CONE_VERTICES + 16]) - v3(g.cone_positions[2 * CONE_VERTICES + 33])).norm(), 0.0003f, 1e-9f);
  EXPECT_EQ(g.shaft_radii[1], 0.0001f);
  // The centre is the middle of the 0.4 mm shaft, not of the whole 1 mm arrow.
  expect_near(v3(g.shaft_centers[1]), {0, 0, 0.0002f});
  // Along -z: the shaft turned half a turn, a valid cone whose rim lies at the cone radius around the axis.
  const auto& q = g.shaft_rotations[3];
  // Rotations are stored as x, y, z, w while Eigen's constructor takes w first. For -z the cross
  // product with +z is zero and gives no axis to turn about, so this direction is an edge case.
  expect_near(Eigen::Quaternionf(q[3], q[0], q[1], q[2]) * Eigen::Vector3f::UnitZ(), {0, 0, -1});
  const std::size_t k = 3 * CONE_VERTICES;
  expect_near(v3(g.cone_positions[k + 16]), {1, 0, -0.01f});
  for (std::size_t i = 0; i < 16; ++i) {
    const Eigen::Vector3f rim = v3(g.cone_positions[k + i]) - v3(g.cone_positions[k + 33]);
    EXPECT_NEAR(rim.norm(), 0.0003f, 1e-7f);
    EXPECT_NEAR(rim.z(), 0, 1e-7f);
    EXPECT_NEAR(v3(g.cone_normals[k + i]).norm(), 1, 1e-5f);
    expect_near(v3(g.cone_normals[k + 17 + i]), {0, 0, 1});
  }
  EXPECT_EQ(g.cone_colors.back(), c);
}

TEST(VizScene, ConeTrianglesCoverEachConeSideAndBase) {
  const auto t = cone_triangle_indices(2);
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t[0], (std::array<std::uint32_t, 3>{0, 1, 16}));
  // The base runs round its rim the opposite way to the side, so both wind alike seen from outside
  // the cone.
  EXPECT_EQ(t[1], (std::array<std::uint32_t, 3>{33, 18, 17}));
  // The last side triangle wraps from rim vertex 15 to 0 and closes the cone.
  EXPECT_EQ(t[30], (std::array<std::uint32_t, 3>{15, 0, 16}));
  for (std::size_t i = 32; i < 64; ++i) {
    for (auto v : t[i]) EXPECT_TRUE(v >= 34 && v <= 67) << v;
  }
  EXPECT_TRUE(cone_triangle_indices(0).empty());
}

TEST(VizScene, ForceColourGoesFromGreenOverYellowToRed) {
  const auto config = make_viz_config();
  // With a maximum of 10, yellow sits at 5, and values outside 0 to 10 take the end colours. At
  // 2.5 green is (197 + 204) / 2 = 200.5, which gives 201; rounding halves to even would give 200.
  const std::pair<float, velna::Color> cases[] = {
      {0, {34, 197, 94, 255}}, {5, {250, 204, 21, 255}}, {10, {239, 68, 68, 255}}, {25, {239, 68, 68, 255}}, {-3, {34, 197, 94, 255}},
      {2.5f, {142, 201, 58, 255}},  // halfway to yellow, halves away from zero
  };
  for (const auto& [magnitude, want] : cases) EXPECT_EQ(force_color(config, magnitude, 10), want) << magnitude;
}

TEST(VizScene, TaxelAnchorIsTheTaxelsNearestThePadCentre) {
  auto three = test::grid_decoder(3, 0.002f, 1, 0.001f);
  expect_near(taxel_anchor(three), {0, 0, 0.001f});
  auto two = test::grid_decoder(2, 0.002f);
  two.points[0].position.z() = 0.004f;
  // The expected 1 mm is a quarter of the raised 4 mm: taxels equally near the centre are
  // averaged, not reduced to one.
  expect_near(taxel_anchor(two), {0, 0, 0.001f});
  const std::vector<Eigen::Vector3f> pts = {{0, 0, 0}, {2, 1, 0}, {1, 3, 5}};
  // This is the middle of the bounding box, not the mean, whose y would be 4/3.
  expect_near(points_center(pts), {1, 1.5f, 2.5f});
  EXPECT_EQ(points_extent(pts, Eigen::Vector3f::UnitX(), Eigen::Vector3f::UnitZ()), (std::array<float, 2>{2, 5}));
}

TEST(VizScene, TransformChunksAreOneChunkTimedOnSensorTimeOrStatic) {
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = test::memory_stream(sink);
  const std::vector<NamedTransform> list = {{"a", "b", origin_to_transform({1, 2, 3}, {0, 0, 0})}, {"b", "c", diag(2, 2, 2)}};
  ASSERT_TRUE(log_transform_chunk(s, "viz/hand/transforms", list, true, 250'000'000));
  ASSERT_TRUE(log_transform_chunk(s, "viz/hand/model/static_transforms", list, false, 0));
  ASSERT_TRUE(s.flush());
  auto m = sink->take().value();
  // The two chunks are messages 1 and 2, after one that precedes them.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].rows, 2u);
  ASSERT_TRUE(m[1].time_column);
  EXPECT_EQ(m[1].time_column->timeline, "sensor_time");
  EXPECT_EQ(m[1].time_column->values, (std::vector<std::int64_t>{250'000'000, 250'000'000}));
  EXPECT_EQ(m[1].component("Transform3D.parent_frame")->texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m[1].component("Transform3D.child_frame")->texts, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(m[1].component("Transform3D.scale"), nullptr);  // the scale is dropped
  EXPECT_FALSE(m[2].time_column);
  EXPECT_EQ(fingertip_entity_path(4), "viz/hand/tactile/pinky");
  EXPECT_EQ(panel_resultant_path("viz/hand/tactile/thumb"), "viz/hand/tactile/thumb/panel_resultant");
}

}  // namespace
}  // namespace zarn::cli::viz
