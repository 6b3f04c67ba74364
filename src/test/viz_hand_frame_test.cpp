// One render tick of the hand viewer over a memory sink: the sensor time from the first stamp, nothing
// written twice, joints alone moving the fingertips, digest mismatches, count changes, metadata changes
// and the taxel arrows' lengths and colours; the duration timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viz/hand/frame.hpp"
#include "viz/scene.hpp"
#include "viz_hand_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using velna::Message;
using velna::MessageKind;

// A viewer over a memory sink with the small hand and no readings yet. A test fills in readings,
// calls tick() to draw one frame, and takes what that frame wrote with delivered().
struct Rig {
  // Must be declared before the viewer, whose initializer opens its stream on this sink.
  std::shared_ptr<velna::MemorySink> sink = std::make_shared<velna::MemorySink>();
  HandViewer viewer{ViewerStream(test::memory_stream(sink), nullptr, ""), std::nullopt, std::nullopt, std::nullopt, {}, {}, make_viz_config(), false};
  HandVizModel model = test::small_hand();
  FingertipDecoders decoders;
  FingertipReadings readings;

  Rig() {
    for (std::size_t f = 0; f < 5; ++f) {
      // Nine taxels per finger, with digests 0x10 to 0x14, so that no two fingers share one.
      decoders[f] = test::grid_decoder(3, 0.002f, 0x10 + static_cast<std::uint32_t>(f));
      // Marks this geometry as already written. Otherwise the first tick would add the static
      // geometry messages to each test's list.
      viewer.logged_geometry[f] = {true, decoders[f]->digest};
    }
    (void)delivered();  // the recording message
  }
  // The force count and digest come from the finger's decoder, so the reading fits it unless a
  // test changes one of them afterwards. The decoder must be set first.
  FingertipReading reading(std::size_t f, std::uint32_t seq, Eigen::Vector3f force = {0, 0, 0.5f}) const {
    FingertipReading r;
    r.point_forces.assign(decoders[f]->point_count, {force.x(), force.y(), force.z()});
    // Its magnitude is sqrt(0.09 + 0.16 + 1.44) = 1.3, the value the chart test looks for.
    r.aggregate_force = {0.3f, 0.4f, 1.2f};
    r.digest = decoders[f]->digest;
    // The stamp is the same for every reading, so the sequence number is what marks one as new.
    r.timestamp_us = 1;
    r.seq = seq;
    return r;
  }
  std::expected<void, Error> tick(std::uint64_t stamp_us, std::uint64_t joint_stamp, bool joints = true) {
    return log_hand_frame(viewer, {model, decoders, readings, stamp_us, joints, joint_stamp});
  }
  // Flushes first because the batcher sends nothing by itself. Taking empties the sink, so each
  // call returns only what was written since the previous one.
  std::vector<Message> delivered() {
    EXPECT_TRUE(viewer.live.stream.flush());
    return sink->take().value();
  }
};

// Keeps the order of writing, so comparing the list also checks the sequence of messages.
std::vector<std::string> entities(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.entity_path);
  return out;
}
// Messages sent as columns keep their times in time_column and the others in a list of timelines.
// The result is -1 if neither has a sensor time, which can't be confused with the 0 of a clamped
// stamp.
std::int64_t sensor_ns(const Message& m) {
  if (m.time_column) return m.time_column->values.at(0);
  for (const auto& t : m.times) {
    if (t.timeline == "sensor_time") return t.value;
  }
  return -1;
}

TEST(VizHandFrame, SensorTimeCountsFromTheFirstStampAndNothingIsWrittenTwice) {
  Rig rig;
  rig.readings[1] = rig.reading(1, 7);
  ASSERT_TRUE(rig.tick(5'000'000, 1));
  auto first = rig.delivered();
  EXPECT_EQ(entities(first), (std::vector<std::string>{"viz/hand/transforms", "viz/hand/tactile/index", "viz/hand/tactile/index/panel_resultant",
                                                       "viz/hand/resultants"}));
  for (const auto& m : first) EXPECT_EQ(sensor_ns(m), 0) << m.entity_path;
  // One row for each of the 20 revolute joints, all in a single message. The five fixed tip joints
  // add none.
  EXPECT_EQ(first[0].rows, 20u);

  ASSERT_TRUE(rig.tick(5'000'000, 1));
  EXPECT_TRUE(rig.delivered().empty()) << "the same joint stamp and sequence numbers write nothing";

  rig.readings[1] = rig.reading(1, 8);
  ASSERT_TRUE(rig.tick(5'250'000, 1));
  auto later = rig.delivered();
  ASSERT_FALSE(later.empty());
  // 5,250,000 - 5,000,000 = 250,000 microseconds, which is 250,000,000 ns.
  EXPECT_EQ(sensor_ns(later[0]), 250'000'000);
  rig.readings[1] = rig.reading(1, 9);
  // This stamp lies a second before the origin. The stamps are unsigned, so a plain subtraction
  // would wrap round to a huge time.
  ASSERT_TRUE(rig.tick(4'000'000, 1));
  EXPECT_EQ(sensor_ns(rig.delivered().at(0)), 0) << "a stamp below the origin is 0";
}

TEST(VizHandFrame, ANewJointStampAloneMovesEachUsableFingertipAndTheResultantsWithoutMagnitudes) {
  Rig rig;
  rig.readings[0] = rig.reading(0, 1);
  rig.readings[3] = rig.reading(3, 1);
  ASSERT_TRUE(rig.tick(1000, 1));
  (void)rig.delivered();
  // The readings keep their sequence number and only the joint stamp goes from 1 to 2.
  ASSERT_TRUE(rig.tick(2000, 2));
  auto m = rig.delivered();
  EXPECT_EQ(entities(m), (std::vector<std::string>{"viz/hand/transforms", "viz/hand/tactile/thumb", "viz/hand/tactile/ring", "viz/hand/resultants"}));
  EXPECT_NE(m[1].component("Transform3D.translation"), nullptr);
  EXPECT_EQ(m[1].component("Cylinders3D.lengths"), nullptr) << "only the transform";
  // No new reading means no new point in the chart, but the arrows are drawn again because they
  // follow the moved fingertips.
  EXPECT_EQ(m[3].component("Scalars.values"), nullptr);
  EXPECT_NE(m[3].component("Cylinders3D.lengths"), nullptr);
}

TEST(VizHandFrame, AReadingOfAnotherDigestDrawsNothingAndLeavesAGapInTheChart) {
  Rig rig;
  rig.readings[0] = rig.reading(0, 1);
  rig.readings[2] = rig.reading(2, 1);
  // The decoder of this finger has digest 0x12, so the forces can't be assigned to its taxels.
  rig.readings[2]->digest = 0xDEAD;
  ASSERT_TRUE(rig.tick(1000, 1));
  auto m = rig.delivered();
  for (const auto& e : entities(m)) EXPECT_FALSE(e.starts_with("viz/hand/tactile/middle")) << e;
  const auto& resultants = m.back();
  ASSERT_EQ(resultants.entity_path, "viz/hand/resultants");
  const auto values = resultants.component("Scalars.values")->values<double>();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_NEAR(values[0], 1.3, 1e-6);
  // NaN breaks the chart's line, whereas 0 would read as a measured force of nothing.
  EXPECT_TRUE(std::isnan(values[2]));
  // The finger keeps its place in the batch with zero length and a transparent colour, so index f
  // stays finger f.
  EXPECT_EQ(resultants.component("Cylinders3D.lengths")->values<float>().at(2), 0.0f);
  EXPECT_EQ(resultants.component("Cylinders3D.colors")->colors().at(2), (velna::Color{0, 0, 0, 0}));
}

TEST(VizHandFrame, AForceCountOtherThanTheTaxelCountFails) {
  Rig rig;
  rig.decoders[0] = test::grid_decoder(6, 0.002f, 0x10);  // 36 taxels
  // Points and count are raised together to keep the decoder consistent. reading() then makes 72
  // forces, and cutting them to 70 leaves that as the only mismatch.
  rig.decoders[0]->points.resize(72, {Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity()});
  rig.decoders[0]->point_count = 72;
  rig.readings[0] = rig.reading(0, 1);
  rig.readings[0]->point_forces.resize(70);
  auto r = rig.tick(1000, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "thumb geometry/frame count changed after validation");
}

TEST(VizHandFrame, AChangedDigestRewritesTheStaticGeometryBeforeTheReading) {
  Rig rig;
  // Differs from the 0x14 noted as written for this finger. The reading is made after this line
  // and so takes the new digest too.
  rig.decoders[4]->digest = 0x99;
  rig.readings[4] = rig.reading(4, 1);
  ASSERT_TRUE(rig.tick(1000, 1));
  auto m = rig.delivered();
  // Entries 1 to 4 are the static geometry and 5 to 7 the reading. The geometry has to come first,
  // or the forces would be shown on the old taxels.
  EXPECT_EQ(entities(m), (std::vector<std::string>{"viz/hand/transforms", "viz/hand/tactile/pinky", "viz/hand/tactile/pinky/panel_resultant",
                                                   "viz/hand/tactile/pinky/taxels", "viz/hand/tactile/pinky/bounds", "viz/hand/tactile/pinky",
                                                   "viz/hand/tactile/pinky/panel_resultant", "viz/hand/resultants"}));
  EXPECT_TRUE(m[1].is_static);
  EXPECT_FALSE(m[5].is_static);
  // The new digest is remembered, and the next tick compares against it.
  EXPECT_EQ(rig.viewer.logged_geometry[4], (LoggedGeometry{true, 0x99}));
}

TEST(VizHandFrame, ATaxelForceDrawsAlongTheTaxelsRotatedMinusZScaledByItsUnit) {
  for (auto unit : {ForceUnit::Normalized, ForceUnit::Newton}) {
    SCOPED_TRACE(unit == ForceUnit::Normalized ? "normalized" : "newton");
    Rig rig;
    // The middle taxel turned a quarter about x: its -z runs along +y.
    rig.decoders[1]->points[4].orientation = Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitX()));
    rig.readings[1] = rig.reading(1, 1, {0, 0, 0.1f});
    rig.readings[1]->point_unit = unit;
    ASSERT_TRUE(rig.tick(1000, 1));
    auto m = rig.delivered();
    const auto& tip = m.at(1);
    ASSERT_EQ(tip.entity_path, "viz/hand/tactile/index");
    const auto pos = tip.component("Mesh3D.vertex_positions")->values<float>();
    // In the 3 x 3 grid the middle taxel is 3 * 1 + 1 = 4. Each taxel's cone takes CONE_VERTICES
    // vertices, and the tip is number 16 within its cone.
    const std::size_t apex = 4 * CONE_VERTICES + 16;
    const Eigen::Vector3f from(0, 0, 0);  // the middle taxel
    // Positions are stored flat, three floats to a vertex.
    const Eigen::Vector3f to(pos[3 * apex], pos[3 * apex + 1], pos[3 * apex + 2]);
    // The force is 0.1 in both cases. A normalized force is drawn at 0.1 m per unit (0.01 m) and
    // one in newtons at 0.02 m per unit (0.002 m).
    const float length = unit == ForceUnit::Normalized ? 0.01f : 0.002f;
    EXPECT_LT((to - from - Eigen::Vector3f(0, length, 0)).norm(), 1e-6f) << to.transpose();
    const velna::Color want = unit == ForceUnit::Normalized ? velna::Color{250, 204, 21, 255} : force_color(make_viz_config(), 0.1f, 1.0f);
    EXPECT_EQ(tip.component("Cylinders3D.colors")->colors().at(4), want);
  }
}

TEST(VizHandFrame, DurationTimelinesSaturateAndRefuseAnEmptyName) {
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = test::memory_stream(sink);
  ASSERT_TRUE(set_timeline_duration(s, "sensor_time", 1, 500'000'000));
  ASSERT_TRUE(s.log("a", velna::Scalars{{1}}));
  // This many seconds can't be held as nanoseconds in a signed 64-bit value, so the time has to
  // stop at the largest one instead of overflowing.
  ASSERT_TRUE(set_timeline_duration(s, "sensor_time", std::numeric_limits<std::uint64_t>::max(), 0));
  ASSERT_TRUE(s.log("a", velna::Scalars{{1}}));
  auto empty = set_timeline_duration(s, "", 1, 0);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().alternate().find("must not be empty"), std::string::npos);
  ASSERT_TRUE(s.flush());
  auto m = sink->take().value();
  // Message 0 is the recording message, so the two logged values are at 1 and 2.
  EXPECT_EQ(sensor_ns(m.at(1)), 1'500'000'000);
  EXPECT_EQ(sensor_ns(m.at(2)), std::numeric_limits<std::int64_t>::max());

  // Microseconds in, whole seconds and leftover nanoseconds out: 1,500,001 becomes 1 s and
  // 500,001,000 ns. The last case is limited to what signed 64-bit nanoseconds can hold, and
  // rounding to a double then costs it 525 ns.
  const std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> cases[] = {
      {0, {0, 0}}, {250'000, {0, 250'000'000}}, {1'500'001, {1, 500'001'000}},
      // 9,223,372,036,854,775,000 ns; as f64 seconds that is 9223372036.8547744750976562.
      {std::numeric_limits<std::uint64_t>::max(), {9'223'372'036, 854'774'475}},
  };
  for (const auto& [us, want] : cases) EXPECT_EQ(sensor_duration(us), want) << us;
}

}  // namespace
}  // namespace zarn::cli::viz
