// The glove frame drawing over a memory sink: the frame tree and its edges, the static-transform cache, the
// EMF meshes once per side with the right hand's half turn, the skeleton, the filtered point cloud, the raw
// matrix image and the colour tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viz/glove/scene.hpp"
#include "viz_components.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::cli::viz {
namespace {

using velna::Color;
using velna::Message;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Fixture {
  // Must stay declared before state, whose initialiser opens the stream on this sink: members are
  // built in declaration order.
  std::shared_ptr<velna::MemorySink> sink = std::make_shared<velna::MemorySink>();
  GloveLogState state{*velna::RecordingStreamBuilder("Zarn Glove SN-1").batcher(velna::BatcherConfig::never()).open(sink), std::nullopt};

  // Drains whatever opening the stream has sent, so that a test's first take() holds nothing but
  // what the test logged.
  Fixture() { take(); }
  // Delegates first, so the model is set on a stream that is already drained. Tests without EMF
  // meshes leave the optional at nullopt.
  explicit Fixture(GloveVizModel model) : Fixture() { state.model = std::move(model); }
  // Everything logged since the last call, without the stream's own recording message.
  std::vector<Message> take() {
    // Messages may still wait in the batcher, so the flush has to come before the sink is read.
    EXPECT_TRUE(state.stream.flush());
    std::vector<Message> out;
    // Kept in a named variable because the loop moves out of its elements; looping straight over
    // the value of the temporary result could leave it dangling.
    auto all = sink->take().value();
    for (auto& m : all) {
      if (m.kind != velna::MessageKind::Recording) out.push_back(std::move(m));
    }
    return out;
  }
};

using test::floats;
// A missing component gives an empty list, so a comparison fails with a readable difference
// instead of reading through null.
std::vector<Color> colours(const Message& m, std::string_view name) {
  const auto* c = m.component(name);
  return c ? c->colors() : std::vector<Color>{};
}

// Here rotation comes before translation, unlike in FrameTransform. The stamp is in microseconds:
// 7 is logged as 7000 ns.
GloveTransform edge(std::string parent, std::string child, std::uint64_t stamp = 1, std::array<float, 4> q = {0, 0, 0, 1}) {
  return {stamp, std::move(parent), std::move(child), q, {0.01f, 0.02f, 0.03f}};
}

std::vector<std::string> paths(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.entity_path);
  return out;
}

// The blobs are short, distinct byte strings and not real meshes; they show which one is sent to
// the body and which to the receivers. The bounds are a centre followed by half sizes, both with
// unequal components so that swapped axes are noticed.
GloveVizModel small_model() {
  return {std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}),
          std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{4, 5}),
          MeshBounds{{0.001f, 0.002f, 0.003f}, {0.01f, 0.02f, 0.03f}}};
}

// The confidence table is read backwards, confidence 1 giving its first entry and 0 its last,
// while the pressure table is read forwards.
const Color kC136First{48, 18, 59, 255}, kC136Last{31, 32, 5, 255};
const Color kC51First{13, 8, 135, 255}, kC51Last{232, 255, 102, 255};

TEST(VizGloveColours, TablesAndRampsMatchTheirStops) {
  EXPECT_EQ(confidence_colour(1.0f), kC136First);
  EXPECT_EQ(confidence_colour(0.0f), kC136Last);
  EXPECT_EQ(confidence_colour(-3.0f), kC136Last);
  EXPECT_EQ(confidence_colour(0.5f), (Color{230, 248, 154, 255}));  // entry 68
  // Non-finite confidence is not clamped: infinity becomes black and not the colour of 1.0, so a
  // bad value stays distinguishable from a high one.
  EXPECT_EQ(confidence_colour(kNaN), (Color{0, 0, 0, 255}));
  EXPECT_EQ(confidence_colour(std::numeric_limits<float>::infinity()), (Color{0, 0, 0, 255}));

  EXPECT_EQ(pressure_colour(0.0f), kC51First);
  // NaN pressure looks like no pressure, unlike NaN confidence, which has a colour of its own.
  EXPECT_EQ(pressure_colour(kNaN), kC51First);
  EXPECT_EQ(pressure_colour(1.0f), kC51Last);
  EXPECT_EQ(pressure_colour(7.0f), kC51Last);
  EXPECT_EQ(pressure_colour(0.1f), (Color{219, 78, 161, 255}));  // (1 - e^-0.8) / (1 - e^-8) x 51 = 28.09: entry 28

  // The ramp covers 0.8 to 0.92 and is flat outside. For the last check below, (0.86 - 0.8) / 0.12
  // = 0.5, and 0.5 x 255 = 127.5 rounds to k = 128.
  EXPECT_EQ(emf_confidence_colour(0.92), (Color{0, 114, 178, 179}));
  EXPECT_EQ(emf_confidence_colour(1.0), (Color{0, 114, 178, 179}));
  EXPECT_EQ(emf_confidence_colour(0.8), (Color{213, 94, 0, 179}));
  EXPECT_EQ(emf_confidence_colour(0.1), (Color{213, 94, 0, 179}));
  // NaN turns black but keeps the ramp's alpha of 179, so it is as translucent as its neighbours.
  EXPECT_EQ(emf_confidence_colour(kNaN), (Color{0, 0, 0, 179}));
  // a = 0.5, k = 128, t = 128/255: just past the 0.5 stop, on the segment towards 0.75.
  EXPECT_EQ(emf_confidence_colour(0.86), (Color{240, 227, 65, 179}));
}

TEST(VizGloveColours, MatrixCellsAreTransparentGreyOrPressure) {
  // Covers the edges of the three ranges: exactly -1 is transparent, -0.5 and 0 are grey, and
  // positive values take the pressure colour, with 2.0 clamped to the colour of 1.0.
  const std::vector<float> values{-1.0f, -0.5f, 0.0f, 1.0f, 2.0f, 0.1f};
  const auto px = tactile_matrix_image(values);
  ASSERT_EQ(px.size(), 24u);
  // The image is a flat RGBA buffer, four bytes to a cell, so cell i starts at byte 4 * i.
  auto at = [&](std::size_t i) { return Color{px[4 * i], px[4 * i + 1], px[4 * i + 2], px[4 * i + 3]}; };
  EXPECT_EQ(at(0), (Color{0, 0, 0, 0}));
  EXPECT_EQ(at(1), (Color{42, 42, 42, 255}));
  EXPECT_EQ(at(2), (Color{42, 42, 42, 255}));
  EXPECT_EQ(at(3), kC51Last);
  EXPECT_EQ(at(4), kC51Last);
  EXPECT_EQ(at(5), (Color{219, 78, 161, 255}));
}

TEST(VizGloveColours, DeviceTimeSaturates) {
  EXPECT_EQ(glove_device_time(1'500), 1'500'000);
  // The largest microsecond count whose product with 1000 still fits a signed 64-bit integer:
  // 9223372036854775000 is below the maximum of 9223372036854775807. One microsecond more would
  // overflow, so it saturates instead.
  EXPECT_EQ(glove_device_time(9'223'372'036'854'775), 9'223'372'036'854'775'000);
  EXPECT_EQ(glove_device_time(9'223'372'036'854'776), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(glove_device_time(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST(VizGloveFrames, FrameNamesMapToTheTreeAndUnsidedNamesDrawLeft) {
  EXPECT_EQ(glove_frame_entity("l_wrist", "hand/tactile").value(), "world/waist/l_wrist/hand/tactile");
  EXPECT_EQ(glove_frame_entity("r_palm_imu_link", "x").value(), "world/waist/r_wrist/r_palm_imu_link/x");
  // A name without a side gets the left prefix, in the entity path as well, so it shares an entity
  // with its l_ form.
  EXPECT_EQ(glove_frame_entity("hand_emf_tx", "x").value(), "world/waist/l_wrist/l_hand_emf_tx/x");
  EXPECT_EQ(glove_frame_entity("palm_imu_link", "x").value(), "world/waist/l_wrist/l_palm_imu_link/x");
  // The left default does not extend to the wrist: a bare "wrist" is refused.
  EXPECT_EQ(glove_frame_entity("wrist", "x").error().message(), "unsupported Zarn Glove frame id 'wrist'");

  Fixture f;
  ASSERT_TRUE(log_glove_frame(f.state, GloveTransforms{{edge("l_wrist", "hand_emf_tx"), edge("l_wrist", "palm_imu_link")}}));
  EXPECT_EQ(paths(f.take()), (std::vector<std::string>{"world/waist/l_wrist/l_hand_emf_tx", "world/waist/l_wrist/l_palm_imu_link"}));
  // An unsided child counts as the left one, which hangs below l_wrist, so there is no such edge
  // from r_wrist. The message quotes the names as sent.
  const auto r = log_glove_frame(f.state, GloveTransforms{{edge("r_wrist", "hand_emf_tx")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported Zarn Glove transform 'r_wrist' -> 'hand_emf_tx'");
}

TEST(VizGloveFrames, TransformsAreTimedPerTransformAndStopAtAnUnknownEdge) {
  Fixture f;
  // The third edge skips the wrist level and is unknown. The two before it are already logged and
  // stay so; the fourth is valid but is not reached.
  const auto r = log_glove_frame(f.state, GloveTransforms{{edge("world", "waist", 5), edge("waist", "l_wrist", 7),
                                                           edge("waist", "l_palm_imu_link", 9), edge("waist", "r_wrist", 11)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported Zarn Glove transform 'waist' -> 'l_palm_imu_link'");
  const auto ms = f.take();
  ASSERT_EQ(paths(ms), (std::vector<std::string>{"world/waist", "world/waist/l_wrist"}));
  EXPECT_FALSE(ms[1].is_static);
  ASSERT_EQ(ms[1].times.size(), 1u);
  // The time comes from the transform's own stamp of 7 us, converted to 7000 ns; the first
  // transform was stamped 5.
  EXPECT_EQ(ms[1].times[0], (velna::TimePoint{"device_time", velna::TimelineKind::Timestamp, 7000}));
  EXPECT_EQ(floats(ms[1], "Transform3D.translation"), (std::vector<float>{0.01f, 0.02f, 0.03f}));
  EXPECT_EQ(floats(ms[1], "Transform3D.quaternion"), (std::vector<float>{0, 0, 0, 1}));
}

TEST(VizGloveFrames, StaticTransformsAreLoggedAgainOnlyWhenAValueChanges) {
  Fixture f;
  const std::vector<GloveTransform> list{edge("waist", "l_wrist", 1), edge("l_wrist", "l_hand_emf_tx", 1, {0, 0, 0.6f, 0.8f})};
  ASSERT_TRUE(log_glove_frame(f.state, GloveStaticTransforms{list}));
  auto first = f.take();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].is_static && first[1].is_static);

  auto restamped = list;
  // The device may send the same pose with a new stamp, so the stamp has to stay out of the
  // comparison or the cache would never match.
  for (auto& t : restamped) t.timestamp_us = 99;
  ASSERT_TRUE(log_glove_frame(f.state, GloveStaticTransforms{restamped}));
  EXPECT_TRUE(f.take().empty());

  auto turned = restamped;
  // The next representable float is the smallest change possible, which shows that the comparison
  // is exact. One changed transform sends the whole list again, the unchanged wrist included.
  turned[1].rotation[2] = std::nextafter(0.6f, 1.0f);
  ASSERT_TRUE(log_glove_frame(f.state, GloveStaticTransforms{turned}));
  EXPECT_EQ(paths(f.take()), (std::vector<std::string>{"world/waist/l_wrist", "world/waist/l_wrist/l_hand_emf_tx"}));

  // The remaining transform has the same values as before, so it is the length of the list that
  // counts as the change.
  ASSERT_TRUE(log_glove_frame(f.state, GloveStaticTransforms{{turned[0]}}));  // fewer transforms: a change too
  EXPECT_EQ(f.take().size(), 1u);
}

core::schemas::EmfPose receiver(std::array<float, 3> p, core::schemas::Quaternion_for_float q, float confidence) {
  return {{p, q}, confidence};
}

TEST(VizGloveFrames, ARightEmfFrameTurnsBodyAndReceiversAndSendsMeshesOnce) {
  Fixture f(small_model());
  // With all four components at 0.5, the signs of the product show both that the half turn was
  // applied and on which side it was multiplied.
  const core::schemas::Quaternion_for_float q{0.5f, 0.5f, 0.5f, 0.5f};
  // The second receiver sits at the origin with the identity rotation, so its results are the half
  // turn and the turned mesh centre by themselves. Its NaN confidence exercises the colour
  // fallback.
  const GloveEmfPoses frame{{1, 2'000, "r_hand_emf_tx"}, {receiver({0.1f, 0.2f, 0.3f}, q, 0.95f), receiver({0, 0, 0}, {0, 0, 0, 1}, kNaN)}};
  ASSERT_TRUE(log_glove_frame(f.state, frame));
  const auto ms = f.take();
  const std::string base = "world/waist/r_wrist/r_hand_emf_tx/emf";
  // The path /rx appears twice: first the static mesh, then the timed poses at which that mesh is
  // instanced.
  ASSERT_EQ(paths(ms), (std::vector<std::string>{base + "/tx", base + "/tx/body", base + "/rx", base + "/rx", base + "/rx_bounds"}));
  EXPECT_TRUE(ms[0].is_static && ms[1].is_static && ms[2].is_static);
  EXPECT_EQ(floats(ms[0], "Transform3D.translation"), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(ms[0].component("Transform3D.quaternion"), nullptr);
  // (0, 0, 1, 0) is a turn of 180 degrees about z. It sits on the body's entity and not on its
  // parent /tx, which has a zero translation and no rotation.
  EXPECT_EQ(floats(ms[1], "Transform3D.quaternion"), (std::vector<float>{0, 0, 1, 0}));
  EXPECT_EQ(ms[1].component("Asset3D.blob")->values<std::uint8_t>(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(colours(ms[1], "Asset3D.albedo_factor"), (std::vector<Color>{{179, 120, 120, 209}}));
  EXPECT_EQ(ms[2].component("Asset3D.blob")->values<std::uint8_t>(), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(colours(ms[2], "Asset3D.albedo_factor"), (std::vector<Color>{{179, 255, 255, 255}}));

  // (0.5, 0.5, 0.5, 0.5) x (0, 0, 1, 0) = (0.5, -0.5, 0.5, -0.5); the identity gives the half turn itself.
  EXPECT_FALSE(ms[3].is_static);
  EXPECT_EQ(ms[3].times.at(0).value, 2'000'000);
  // Four values for each of the two receivers. The half turn is the right-hand factor, so it acts
  // in the receiver's own frame; the other order would give (-0.5, 0.5, 0.5, -0.5) for the first.
  const std::vector<float> turned{0.5f, -0.5f, 0.5f, -0.5f, 0, 0, 1, 0};
  EXPECT_EQ(floats(ms[3], "InstancePoses3D.quaternions"), turned);
  // The turn is about the receiver's own origin, so the translations stay as sent.
  EXPECT_EQ(floats(ms[3], "InstancePoses3D.translations"), (std::vector<float>{0.1f, 0.2f, 0.3f, 0, 0, 0}));

  const auto& b = ms[4];
  EXPECT_EQ(floats(b, "Boxes3D.quaternions"), turned);
  EXPECT_EQ(floats(b, "Boxes3D.half_sizes"), (std::vector<float>{0.01f, 0.02f, 0.03f, 0.01f, 0.02f, 0.03f}));
  // The mesh centre (0.001, 0.002, 0.003) turned by the half turn about z: (-0.001, -0.002, 0.003).
  const auto c = floats(b, "Boxes3D.centers");
  ASSERT_EQ(c.size(), 6u);
  // Index 3 starts the second receiver, whose centre is free of any translation. The tolerance
  // allows for rounding in the rotation.
  EXPECT_NEAR(c[3], -0.001f, 1e-7f);
  EXPECT_NEAR(c[4], -0.002f, 1e-7f);
  EXPECT_NEAR(c[5], 0.003f, 1e-7f);
  // 0.95 lies above the ramp's upper end of 0.92 and takes its top colour; the NaN receiver is
  // black.
  EXPECT_EQ(colours(b, "Boxes3D.colors"), (std::vector<Color>{{0, 114, 178, 179}, {0, 0, 0, 179}}));
  EXPECT_EQ(floats(b, "Boxes3D.radii"), (std::vector<float>{-1}));
  EXPECT_EQ(b.component("Tensor.data")->shape, (std::vector<std::uint64_t>{2, 8}));
  EXPECT_EQ(b.component("Tensor.dimension_names")->texts, (std::vector<std::string>{"receiver", "x_y_z_qx_qy_qz_qw_confidence"}));
  const auto t = floats(b, "Tensor.data");
  // The tensor keeps the quaternion as sent, without the half turn that the drawing gets. The
  // comparison stops after the first row because the second one ends in NaN, which is unequal even
  // to itself.
  EXPECT_EQ(std::vector<float>(t.begin(), t.begin() + 8), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.5f, 0.5f, 0.5f, 0.5f, 0.95f}));

  // The same state is used again, so the three static messages are not repeated and only the timed
  // ones follow.
  ASSERT_TRUE(log_glove_frame(f.state, frame));
  EXPECT_EQ(paths(f.take()), (std::vector<std::string>{base + "/rx", base + "/rx_bounds"}));

  // The left side has its own flags; it is not turned.
  ASSERT_TRUE(log_glove_frame(f.state, GloveEmfPoses{{1, 2'000, "hand_emf_tx"}, {receiver({0, 0, 0}, q, 1)}}));
  const auto left = f.take();
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left[1].entity_path, "world/waist/l_wrist/l_hand_emf_tx/emf/tx/body");
  // The left body gets an explicit identity rotation, so the number of messages is the same on
  // both sides.
  EXPECT_EQ(floats(left[1], "Transform3D.quaternion"), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(floats(left[3], "InstancePoses3D.quaternions"), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));

  // l_wrist is a known frame for other streams, but EMF poses are measured from the transmitter
  // and are accepted in its frame alone.
  const auto bad = log_glove_frame(f.state, GloveEmfPoses{{1, 2, "l_wrist"}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported EMF frame id 'l_wrist': expected l_hand_emf_tx or r_hand_emf_tx");
}

TEST(VizGloveFrames, SkeletonColoursJointsAndBonesByConfidence) {
  Fixture f;
  GloveSkeleton s{{1, 3, "r_wrist"}, {}};
  for (std::size_t i = 0; i < GLOVE_SKELETON_JOINTS; ++i) {
    s.joints.push_back({"j" + std::to_string(i), {{float(i), 0, 0}, {0, 0, 0, 1}}, 0.5f});
  }
  // Joints 0 and 1 get NaN and 1.0 while the others stay at 0.5, so bone 0 joins a NaN with a
  // number and bone 1 joins two unequal numbers.
  s.joints[0].confidence = kNaN;
  s.joints[1].confidence = 1.0f;
  ASSERT_TRUE(log_glove_frame(f.state, s));
  const auto ms = f.take();
  ASSERT_EQ(ms.size(), 1u);
  const auto& m = ms[0];
  EXPECT_EQ(m.entity_path, "world/waist/r_wrist/hand/skeleton");
  const auto joints = colours(m, "Points3D.colors");
  ASSERT_EQ(joints.size(), 21u);
  EXPECT_EQ(joints[0], (Color{0, 0, 0, 255}));
  EXPECT_EQ(joints[1], kC136First);
  const auto bones = colours(m, "LineStrips3D.colors");
  ASSERT_EQ(bones.size(), 21u);
  EXPECT_EQ(bones[0], kC136First);                 // NaN to 1.0: the other side's value
  EXPECT_EQ(bones[1], confidence_colour(0.5f));    // (1, 2): the smaller
  // A single radius serves all 21 joints, whereas the colours are given one by one.
  EXPECT_EQ(floats(m, "Points3D.radii"), (std::vector<float>{0.005f}));
  EXPECT_EQ(m.component("Points3D.labels")->texts.at(20), "j20");
  EXPECT_EQ(m.component("Tensor.data")->shape, (std::vector<std::uint64_t>{21, 8}));

  // Without a side the wrist cannot be placed, so the skeleton is refused with the same message
  // that glove_frame_entity gives.
  s.header.frame_id = "wrist";
  const auto r = log_glove_frame(f.state, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported Zarn Glove frame id 'wrist'");
}

TEST(VizGloveFrames, PointCloudDrawsOnlyPressedPointsButKeepsAllInTheTensor) {
  Fixture f;
  // A pressure of 0.03 is positive but still too low to be drawn, so the filter is a threshold and
  // not a test for zero. NaN and negative values are left out as well.
  GlovePointCloud cloud{{1, 4, "l_wrist"}, std::vector<GlovePoint>(GLOVE_CLOUD_POINTS, GlovePoint{0.1f, 0.2f, 0.3f, 0.03f})};
  cloud.points[3].pressure = kNaN;
  cloud.points[4].pressure = -2;
  ASSERT_TRUE(log_glove_frame(f.state, cloud));
  auto ms = f.take();
  // A hand with no pressed point still produces a message, and its tensor has the full 526 rows.
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].entity_path, "world/waist/l_wrist/hand/tactile");
  EXPECT_TRUE(floats(ms[0], "Points3D.positions").empty());
  EXPECT_EQ(ms[0].component("Tensor.data")->shape, (std::vector<std::uint64_t>{526, 4}));

  // One pressed point among 526. Its 1.5 is above the ramp's end and takes the last colour.
  cloud.points[7] = {1, 2, 3, 1.5f};
  ASSERT_TRUE(log_glove_frame(f.state, cloud));
  ms = f.take();
  EXPECT_EQ(floats(ms.at(0), "Points3D.positions"), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(colours(ms[0], "Points3D.colors"), (std::vector<Color>{kC51Last}));
  EXPECT_EQ(floats(ms[0], "Points3D.radii"), (std::vector<float>{-3}));
}

TEST(VizGloveFrames, TheMatrixIsABlockyImageWithItsTensor) {
  Fixture f;
  // The header's frame id may be empty: the matrix goes to a fixed path outside the frame tree, so
  // no frame is looked up.
  GloveTactileMatrix matrix{{1, 8, ""}, std::vector<float>(GLOVE_MATRIX_VALUES, 0.0f)};
  matrix.values[0] = -1;
  matrix.values[743] = 1;
  ASSERT_TRUE(log_glove_frame(f.state, matrix));
  const auto ms = f.take();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].entity_path, "tactile/display/raw");
  EXPECT_EQ(ms[0].times.at(0).value, 8000);
  const auto* rgba = ms[0].component("Image.rgba");
  ASSERT_NE(rgba, nullptr);
  EXPECT_EQ(rgba->shape, (std::vector<std::uint64_t>{24, 31, 4}));
  // 24 rows x 31 columns x 4 channels = 2976 bytes.
  EXPECT_EQ(rgba->bytes.size(), 2976u);
  EXPECT_NE(ms[0].component("Image.nearest_filter"), nullptr);
  EXPECT_EQ(ms[0].component("Tensor.data")->shape, (std::vector<std::uint64_t>{24, 31}));
  EXPECT_EQ(ms[0].component("Tensor.dimension_names")->texts, (std::vector<std::string>{"row", "column"}));
}

}  // namespace
}  // namespace zarn::cli::viz
