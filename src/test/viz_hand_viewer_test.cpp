// The hand viewer's layout and start over a memory sink: panel eyes, views and containers, the static
// scene in its order, fingertip geometry and bounds, the mirrored left eye and the shutdown flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "viz/hand/blueprint.hpp"
#include "viz/scene.hpp"
#include "viz/hand/viewer.hpp"
#include "viz_components.hpp"
#include "viz_hand_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using velna::Message;
using velna::MessageKind;

// The flush comes first, so that what the stream still holds reaches the sink before `take`
// empties it. A second call on the same pair returns only what was written since the first.
std::vector<Message> delivered(velna::RecordingStream& s, velna::MemorySink& sink) {
  EXPECT_TRUE(s.flush());
  return sink.take().value();
}

using test::floats;
using test::texts;

// The layout messages by entity, with the view paths by display name.
struct Layout {
  // Owns the messages that `by_entity` points into. Moving a Layout keeps those addresses valid,
  // since a moved vector keeps its buffer; a copy's map would still point into the source.
  std::vector<Message> messages;
  std::map<std::string, const Message*> by_entity;
  // Display name to entity path, so tests can find a view by its title without knowing its path.
  std::map<std::string, std::string> view_by_name;
  // A missing entity throws `std::out_of_range`, which gtest reports as a failure of the test, so
  // callers need no check of their own.
  const Message& at(const std::string& e) const { return *by_entity.at(e); }
  // A view's properties are entities directly below it: `property("Ring fingertip", "Background")`
  // looks up that view's path + "/Background".
  const Message& property(const std::string& view, const char* p) const { return at(view_by_name.at(view) + "/" + p); }
};

// Takes the messages by value because it moves the layout ones out; a caller that passes an lvalue
// keeps its own list whole. The order they were sent in is kept, which the checks on
// `messages.back()` rely on.
Layout layout_of(std::vector<Message> all) {
  Layout l;
  for (auto& m : all) {
    if (m.kind == MessageKind::Layout || m.kind == MessageKind::Activate) l.messages.push_back(std::move(m));
  }
  // A second pass, once `messages` has its final size: pointers taken during the first would
  // dangle when `push_back` reallocates. If an entity was written more than once, the last message
  // wins.
  for (const auto& m : l.messages) {
    l.by_entity[m.entity_path] = &m;
    if (const auto* n = m.component("ViewBlueprint.display_name")) l.view_by_name[n->texts.at(0)] = m.entity_path;
  }
  return l;
}

Layout send_layout(const VizConfig& config, const FingertipDecoders& decoders, bool tactile) {
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = test::memory_stream(sink);
  // Without `tactile` the decoders are ignored and the layout gets an empty panel list, which is
  // what selects the layout with the pose view alone.
  const auto panels = tactile ? fingertip_panels(config, decoders) : std::vector<FingertipPanel>{};
  EXPECT_TRUE(build_hand_layout(s, "Zarn Hand 2 SN-1", "SN-1", config, panels));
  return layout_of(delivered(s, *sink));
}

// Lengths are in metres, so the tolerance is a micrometre. The up vector is compared exactly,
// because it is expected to come through as configured, with no arithmetic on it.
void expect_eye(const PanelEye& e, Eigen::Vector3f position, Eigen::Vector3f target, float speed) {
  EXPECT_LT((e.position - position).norm(), 1e-6f) << e.position.transpose();
  EXPECT_LT((e.target - target).norm(), 1e-6f) << e.target.transpose();
  EXPECT_EQ(e.up, Eigen::Vector3f(0, 1, 0));
  EXPECT_NEAR(e.speed, speed, 1e-6f);
}

TEST(VizHandLayout, PanelEyesFollowTheReferenceFingerAndZoomToEachPad) {
  const auto config = make_viz_config();
  // The expected eyes below are worked out in the unmirrored frame and multiplied by this at the
  // end, so z changes sign only once.
  const Eigen::Vector3f signs(1, 1, -1);
  // The default eye's position and target before the mirroring: z of -0.04947 here is the 0.04947
  // expected of the thumb's panel below.
  const Eigen::Vector3f p0(0.00155f, 0.02068f, -0.04947f), t0(0.00055f, 0.01166f, -0.01417f);
  {
    SCOPED_TRACE("the thumb as reference keeps the default eye, mirrored in z");
    FingertipDecoders d;
    d[0] = test::grid_decoder(3, 0.002f);
    const auto panels = fingertip_panels(config, d);
    ASSERT_EQ(panels.size(), 5u);
    expect_eye(panels[0].eye, {0.00155f, 0.02068f, 0.04947f}, {0.00055f, 0.01166f, 0.01417f}, 0.0664f);
    EXPECT_EQ(panels[0].view_name, "Thumb fingertip");
    EXPECT_EQ(panels[3].entity_path, "viz/hand/tactile/ring");
  }
  {
    SCOPED_TRACE("index and pinky only: the index is the reference, the others keep the default");
    FingertipDecoders d;
    d[1] = test::grid_decoder(3, 0.002f);
    d[4] = test::grid_decoder(3, 0.002f);
    const auto panels = fingertip_panels(config, d);
    // A finger without a decoder has no pad to measure, so its panel falls back to the default
    // eye, even where another finger is the reference.
    for (std::size_t f : {0u, 2u, 3u}) expect_eye(panels[f].eye, p0.cwiseProduct(signs), t0.cwiseProduct(signs), 0.0664f);
    // The eye looks at the index pad's centre (x-y 0, halfway down the corners at -21 mm) from the default
    // offset.
    const Eigen::Vector3f c_ref(0, 0, -0.0105f);
    // In numbers, the position is (0.001, 0.00902, -0.0458) before mirroring: z is -0.0105 -
    // 0.04947 + 0.01417. The target's z of -0.0105 becomes +0.0105.
    expect_eye(panels[1].eye, (c_ref + p0 - t0).cwiseProduct(signs), c_ref.cwiseProduct(signs), 0.0664f);
    // The pinky has the same grid as the index, so its centre is the same and its zoom is 1: the
    // two eyes coincide.
    expect_eye(panels[4].eye, (c_ref + p0 - t0).cwiseProduct(signs), c_ref.cwiseProduct(signs), 0.0664f);
  }
  {
    SCOPED_TRACE("a pad twice as wide along both camera axes gets zoom 2");
    auto c = config;
    c.fingertip_eye = {{0, 0, 0.05f}, {0, 0, 0}, {0, 1, 0}, 0.0664f};  // looking down -z: the camera axes are x and y
    FingertipDecoders d;
    d[0] = test::grid_decoder(1, 0.002f);  // one taxel: the corners alone span 10.08 x 7.56 mm
    d[2] = test::grid_decoder(2, 0.002f);
    // Moves the taxels to (±5.04, ±3.78) mm. Each taxel's corners reach as far again, so the pad
    // spans 20.16 x 15.12 mm, exactly twice the thumb's on both axes.
    for (auto& pt : d[2]->points) {
      auto& p = pt.position;
      p = Eigen::Vector3f(p.x() > 0 ? 0.00504f : -0.00504f, p.y() > 0 ? 0.00378f : -0.00378f, 0);
    }
    const auto panels = fingertip_panels(c, d);
    // The thumb is the reference here, so it keeps the configured eye and is only mirrored: z 0.05
    // becomes -0.05.
    expect_eye(panels[0].eye, {0, 0, -0.05f}, {0, 0, 0}, 0.0664f);
    // Both pads are centred at z = -0.0105. The eye's distance from the reference centre is
    // doubled: -0.0105 + 2 x (0.05 + 0.0105) = 0.1105, and the target likewise gives -0.0105 + 2 x
    // 0.0105 = 0.0105. Mirroring then flips both signs. The speed grows with the zoom, so moving
    // around feels the same relative to the pad.
    expect_eye(panels[2].eye, {0, 0, -0.1105f}, {0, 0, -0.0105f}, 2 * 0.0664f);
  }
}

TEST(VizHandLayout, ANonTactileHandGetsOneVerticalRootWithThePoseView) {
  const auto l = send_layout(make_viz_config(), {}, false);
  ASSERT_EQ(l.view_by_name.size(), 1u);
  const auto& pose = l.at(l.view_by_name.at("Zarn Hand 2 | Pose"));
  EXPECT_EQ(texts(pose, "ViewBlueprint.space_origin"), std::vector<std::string>{"viz/hand"});
  const auto& viewport = l.at("viewport");
  // Containers refer to each other by entity path, so the tree is walked from the viewport down
  // instead of assuming the paths.
  const auto& root = l.at(texts(viewport, "ViewportBlueprint.root_container").at(0));
  EXPECT_EQ(root.component("ContainerBlueprint.kind")->values<std::uint8_t>(), std::vector<std::uint8_t>{3});
  EXPECT_EQ(texts(root, "ContainerBlueprint.display_name"), std::vector<std::string>{"Zarn Hand 2 pose visualization"});
  EXPECT_EQ(texts(root, "ContainerBlueprint.contents"), std::vector<std::string>{l.view_by_name.at("Zarn Hand 2 | Pose")});
  EXPECT_EQ(floats(l.property("Zarn Hand 2 | Pose", "EyeControls3D"), "EyeControls3D.position"), (std::vector<float>{0.02f, -0.27f, 0.085f}));
  // The activation has to be the last layout message, after everything it activates has been
  // written.
  EXPECT_EQ(l.messages.back().kind, MessageKind::Activate);
  EXPECT_TRUE(l.messages.back().make_active && l.messages.back().make_default);
}

TEST(VizHandLayout, ATactileHandGetsTheChartAndFivePanelsWithTheirProperties) {
  FingertipDecoders d;
  // Only the index has a decoder, yet all five panels are expected: the panels depend on the hand
  // being tactile, not on which sensors could be read.
  d[1] = test::grid_decoder(3, 0.002f);
  const auto l = send_layout(make_viz_config(), d, true);
  const std::string pose = "Zarn Hand 2 | Pose | Taxels | Resultants", chart = "Finger resultant force |F| (N)";
  // The pose view, the force chart and five fingertip panels.
  ASSERT_EQ(l.view_by_name.size(), 7u);
  for (const auto& [name, path] : l.view_by_name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(texts(l.at(path + "/ViewContents"), "ViewContents.query"), std::vector<std::string>{"$origin/**"});
    const bool is3d = texts(l.at(path), "ViewBlueprint.class").at(0) == "3D";
    // The chart is the one view that is not 3D, so for it the same three properties must be
    // absent, not merely empty.
    for (const char* p : {"EyeControls3D", "Background", "LineGrid3D"}) EXPECT_EQ(l.by_entity.count(path + "/" + p), is3d ? 1u : 0u) << p;
  }
  const auto& range = l.property(chart, "VisibleTimeRanges");
  // Nanoseconds relative to the time cursor: the chart shows the last 60 s up to it.
  EXPECT_EQ(range.component("VisibleTimeRanges.cursor_ranges")->values<std::int64_t>(), (std::vector<std::int64_t>{-60'000'000'000, 0}));
  const auto& axis = l.property(chart, "TimeAxis");
  EXPECT_EQ(axis.component("TimeAxis.link")->values<std::uint8_t>(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(axis.component("TimeAxis.zoom_lock")->bools(), std::vector<bool>{true});
  // The pose view draws the taxel arrows, not the panels' own resultants; each panel draws both.
  const auto vis = [&](const std::string& view, const std::string& entity) {
    // Overrides sit below the view's contents, under the full path of the entity they apply to, so
    // one entity can be drawn differently in each view.
    return texts(l.at(l.view_by_name.at(view) + "/ViewContents/overrides/" + entity + "/visualizers"), "ActiveVisualizers.visualizers");
  };
  const std::vector<std::string> both{"Cylinders3D", "Mesh3D"};
  EXPECT_EQ(vis(pose, "viz/hand/tactile/ring"), both);
  // An empty list is a written override that turns every visualizer off. Had no override been
  // sent, the lookup in `vis` would throw instead.
  EXPECT_EQ(vis(pose, "viz/hand/tactile/ring/panel_resultant"), std::vector<std::string>{});
  EXPECT_EQ(vis("Ring fingertip", "viz/hand/tactile/ring/panel_resultant"), both);
  const auto& root = l.at(texts(l.at("viewport"), "ViewportBlueprint.root_container").at(0));
  // Shares are relative and follow the order of `contents`: the top row gets 1.75 / 2.75, about
  // 64% of the height, and the fingertip grid the rest.
  EXPECT_EQ(floats(root, "ContainerBlueprint.row_shares"), (std::vector<float>{1.75f, 1.0f}));
  const auto& history = l.at(texts(root, "ContainerBlueprint.contents").at(0));
  EXPECT_EQ(texts(history, "ContainerBlueprint.display_name"), std::vector<std::string>{"Hand and force history"});
  EXPECT_EQ(floats(history, "ContainerBlueprint.column_shares"), (std::vector<float>{1.55f, 1.0f}));
  const auto& grid = l.at(texts(root, "ContainerBlueprint.contents").at(1));
  EXPECT_EQ(grid.component("ContainerBlueprint.grid_columns")->values<std::uint32_t>(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(texts(l.at("time_panel"), "PanelBlueprint.timeline"), std::vector<std::string>{"sensor_time"});
  EXPECT_EQ(l.messages.back().kind, MessageKind::Activate);
}

struct Started {
  std::vector<Message> messages;
  std::array<LoggedGeometry, 5> logged{};
  // What was written to an entity outside the layout, in order; empty if nothing was. The pointers
  // are valid as long as this Started lives, and callers that take `[0]` rely on the entity having
  // been written.
  std::vector<const Message*> at(const std::string& entity) const {
    std::vector<const Message*> out;
    for (const auto& m : messages) {
      if (m.entity_path == entity && m.kind != MessageKind::Layout) out.push_back(&m);
    }
    return out;
  }
};

Started start(const HandVizModel& model, const FingertipDecoders& decoders, bool tactile) {
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = test::memory_stream(sink);
  // The side goes through `hand_viewer_config` as well as the model, so that a left hand gets its
  // mirrored pose eye.
  const auto config = hand_viewer_config(make_viz_config(), model.side);
  auto logged = write_hand_viewer_start(s, "Zarn Hand 2 SN-1", "SN-1", config, model, decoders, tactile);
  EXPECT_TRUE(logged) << (logged ? "" : logged.error().alternate());
  // After a failed start the expectation above has already recorded the error; the default array
  // lets the caller go on with whatever was delivered.
  return {delivered(s, *sink), logged.value_or(std::array<LoggedGeometry, 5>{})};
}

TEST(VizHandViewer, TheStaticSceneComesInOrderWithTheFlipFirstInTheTransformTree) {
  FingertipDecoders d;
  // The ring is left out to show that a missing decoder skips that finger alone. Each digest
  // carries the finger's index, so a mix-up between fingers would show in `logged`.
  for (std::size_t f : {0u, 1u, 2u, 4u}) d[f] = test::grid_decoder(2, 0.002f, 0x100 + static_cast<std::uint32_t>(f));
  const auto model = test::small_hand();
  const auto st = start(model, d, true);
  std::vector<std::string> order;
  for (const auto& m : st.messages) {
    if (m.kind == MessageKind::Data || m.kind == MessageKind::Chunk) order.push_back(m.entity_path);
  }
  const std::vector<std::string> want = {
      "viz/hand", "viz/hand/model", "viz/hand/model/static_transforms", "viz/hand/model/visual_00", "viz/hand/model/visual_01",
      "viz/hand/tactile/thumb", "viz/hand/tactile/thumb/panel_resultant", "viz/hand/tactile/thumb/taxels",
      "viz/hand/tactile/index", "viz/hand/tactile/index/panel_resultant", "viz/hand/tactile/index/taxels",
      "viz/hand/tactile/middle", "viz/hand/tactile/middle/panel_resultant", "viz/hand/tactile/middle/taxels",
      "viz/hand/tactile/pinky", "viz/hand/tactile/pinky/panel_resultant", "viz/hand/tactile/pinky/taxels",
      "viz/hand/resultants", "viz/hand/tactile/thumb/bounds", "viz/hand/tactile/index/bounds", "viz/hand/tactile/middle/bounds",
      "viz/hand/tactile/pinky/bounds"};
  EXPECT_EQ(order, want);
  EXPECT_TRUE(st.at("viz/hand/tactile/ring").empty());
  EXPECT_EQ(st.logged[3], LoggedGeometry{});
  EXPECT_EQ(st.logged[4], (LoggedGeometry{true, 0x104}));

  EXPECT_EQ(st.at("viz/hand")[0]->component("ViewCoordinates.xyz")->values<std::uint8_t>(), (std::vector<std::uint8_t>{3, 5, 1}));
  EXPECT_EQ(texts(*st.at("viz/hand/model")[0], "CoordinateFrame.frame"), std::vector<std::string>{"base_link"});
  const auto& tree = *st.at("viz/hand/model/static_transforms")[0];
  EXPECT_FALSE(tree.time_column);
  auto joints = static_joint_list(model).value();
  // Row 0 is the flip from the hand's frame to the root link; the joints follow in the order of
  // `static_joint_list`.
  std::vector<std::string> parents{"tf#/viz/hand"}, children{"base_link"};
  for (const auto& j : joints) parents.push_back(j.parent), children.push_back(j.child);
  EXPECT_EQ(texts(tree, "Transform3D.parent_frame"), parents);
  EXPECT_EQ(texts(tree, "Transform3D.child_frame"), children);
  const auto q = floats(tree, "Transform3D.quaternion");
  // Quaternions are stored x, y, z, w, so x = 1 is a half turn about the x axis.
  EXPECT_NEAR(q[0], 1, 1e-6f);
  const auto p = decompose_transform(joints[0].transform);
  // Four floats to a row: index 4 + 3 is the w of row 1, the first joint after the flip.
  EXPECT_NEAR(q[4 + 3], p.rotation.w(), 1e-7f);

  const auto& visual = *st.at("viz/hand/model/visual_01")[0];
  EXPECT_EQ(visual.component("Asset3D.albedo_factor")->colors(), (std::vector<velna::Color>{{144, 144, 144, 255}}));
  EXPECT_EQ(texts(visual, "Asset3D.media_type"), std::vector<std::string>{"model/stl"});
  EXPECT_EQ(floats(visual, "InstancePoses3D.scales"), (std::vector<float>{2, 1, 1}));
  EXPECT_EQ(floats(visual, "InstancePoses3D.translations"), (std::vector<float>{0, 0, 0.05f}));
  EXPECT_EQ(texts(visual, "CoordinateFrame.frame"), std::vector<std::string>{"thumb_link"});

  const auto& styles = *st.at("viz/hand/resultants")[0];
  // All five series are named, the ring's too, although it has no decoder here.
  EXPECT_EQ(texts(styles, "SeriesLines.names"), (std::vector<std::string>{"Thumb |F|", "Index |F|", "Middle |F|", "Ring |F|", "Pinky |F|"}));
  EXPECT_EQ(styles.component("SeriesLines.colors")->colors().at(1), (velna::Color{52, 152, 219, 255}));
  EXPECT_EQ(floats(styles, "SeriesLines.widths"), std::vector<float>(5, 2.5f));
  // One mesh holds the arrows of all five fingers at 32 triangles each, 160 in total; a panel's
  // own resultant needs just one arrow.
  EXPECT_EQ(styles.component("Mesh3D.triangle_indices")->shape, (std::vector<std::uint64_t>{5 * 32, 3}));
  EXPECT_EQ(st.at("viz/hand/tactile/thumb/panel_resultant")[0]->component("Mesh3D.triangle_indices")->shape,
            (std::vector<std::uint64_t>{32, 3}));
  const auto& taxels = *st.at("viz/hand/tactile/index/taxels")[0];
  EXPECT_EQ(taxels.component("Points3D.colors")->colors(), (std::vector<velna::Color>{{255, 255, 255, 255}}));
  EXPECT_EQ(floats(taxels, "Points3D.radii"), std::vector<float>{0.0005f});
  EXPECT_EQ(st.at("viz/hand/tactile/index")[0]->component("ViewCoordinates.xyz")->values<std::uint8_t>(), (std::vector<std::uint8_t>{3, 1, 6}));
}

TEST(VizHandViewer, AThreeTaxelFingertipGetsFifteenBoundsPointsAnd96Triangles) {
  FingertipDecoders d;
  d[2] = test::grid_decoder(1, 0.002f);
  d[2]->points = {{{0, 0, 0}, Eigen::Quaternionf::Identity()}, {{0.001f, 0, 0}, Eigen::Quaternionf::Identity()}, {{0, 0.001f, 0}, Eigen::Quaternionf::Identity()}};
  // Replacing `points` does not update the count, so it is set by hand to match.
  d[2]->point_count = 3;
  const auto st = start(test::small_hand(), d, true);
  const auto& bounds = *st.at("viz/hand/tactile/middle/bounds")[0];
  const auto pts = floats(bounds, "Points3D.positions");
  // Three taxel positions followed by four corners for each: 3 + 3 x 4 = 15 points of three
  // floats. The corners therefore start at float 9.
  ASSERT_EQ(pts.size(), 15u * 3);
  // The first corner of the first taxel: 0.1 x (0.24, 0.18, -1) x 0.21.
  EXPECT_NEAR(pts[9], 0.00504f, 1e-7f);
  EXPECT_NEAR(pts[10], 0.00378f, 1e-7f);
  EXPECT_NEAR(pts[11], -0.021f, 1e-7f);
  // Fully transparent and of zero radius: the points contribute their extent without being seen.
  EXPECT_EQ(bounds.component("Points3D.colors")->colors(), (std::vector<velna::Color>{{0, 0, 0, 0}}));
  EXPECT_EQ(floats(bounds, "Points3D.radii"), std::vector<float>{0});
  EXPECT_EQ(st.at("viz/hand/tactile/middle")[0]->component("Mesh3D.triangle_indices")->shape, (std::vector<std::uint64_t>{96, 3}));
}

TEST(VizHandViewer, ANonTactileHandLogsNothingForFingertipsOrResultants) {
  FingertipDecoders d;
  // A usable decoder is passed on purpose: the `tactile` flag alone must keep the fingertips out.
  d[0] = test::grid_decoder(3, 0.002f);
  const auto st = start(test::small_hand(), d, false);
  for (const auto& m : st.messages) {
    EXPECT_FALSE(m.entity_path.starts_with("viz/hand/tactile") || m.entity_path == "viz/hand/resultants") << m.entity_path;
  }
  EXPECT_EQ(layout_of(st.messages).view_by_name.count("Zarn Hand 2 | Pose"), 1u);
}

TEST(VizHandViewer, ALeftHandsPoseEyeLooksFromPlusY) {
  const auto st = start(test::small_hand(HandSide::Left), {}, false);
  const auto l = layout_of(st.messages);
  const auto& eye = l.property("Zarn Hand 2 | Pose", "EyeControls3D");
  // Only y differs from the right hand's eye, -0.27 there and 0.27 here; x and z are the same.
  EXPECT_EQ(floats(eye, "EyeControls3D.position"), (std::vector<float>{0.02f, 0.27f, 0.085f}));
  EXPECT_EQ(floats(eye, "EyeControls3D.look_target"), (std::vector<float>{0.02f, 0.03f, 0.085f}));
  const auto right = hand_viewer_config(make_viz_config(), HandSide::Right);
  EXPECT_EQ(right.pose_eye, make_viz_config().pose_eye);
}

TEST(VizHandViewer, AnUnsupportedJointFailsTheStartBeforeAnyLayout) {
  auto model = test::small_hand();
  model.joints[1].type = gauge::UrdfJoint::Type::Prismatic;
  auto sink = std::make_shared<velna::MemorySink>();
  auto s = test::memory_stream(sink);
  // Called directly, since `start` expects success. `layout_of` then ignores any scene data, so
  // the check concerns the layout alone.
  auto r = write_hand_viewer_start(s, "Zarn Hand 2 SN-1", "SN-1", make_viz_config(), model, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(), "embedded hand joint " + model.joints[1].name + " uses an unsupported type");
  EXPECT_TRUE(layout_of(delivered(s, *sink)).messages.empty());
}

TEST(VizHandViewer, TheRealViewerStartsOnLoopbackAndItsFlushCompletes) {
  FingertipDecoders d;
  d[0] = test::grid_decoder(3, 0.002f);
  auto viewer = start_hand_viewer({"SN-1", false, IpAddress::parse("127.0.0.1"), false}, make_viz_config(), test::small_hand(), d, true);
  ASSERT_TRUE(viewer) << viewer.error().alternate();
  EXPECT_FALSE(viewer->exposed);
  ASSERT_TRUE(viewer->web);
  EXPECT_TRUE(viewer->web->url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(viewer->live.stream.application_id(), "Zarn Hand 2 SN-1");
  // 0xABCD is the digest `grid_decoder` gives when the test passes none.
  EXPECT_EQ(viewer->logged_geometry[0], (LoggedGeometry{true, 0xABCD}));
  // The result is true when a backlog remains, so false means everything was delivered.
  EXPECT_FALSE(flush_hand_viewer(std::move(*viewer)));
}

// A sink that holds every batch until released, or refuses every batch.
class StuckSink final : public velna::Sink {
 public:
  explicit StuckSink(bool failing) : failing_(failing) {}
  velna::Result<void> accept(std::span<const velna::PacketPtr>) override {
    if (failing_) return velna::fail(velna::ErrorCode::SinkFailed, "disk full");
    std::unique_lock lock(m_);
    // The predicate covers spurious wakeups and a release that came before the wait. `released_`
    // is never reset, so later batches pass straight through.
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Set once in the constructor and read without the lock; `released_` is guarded by `m_`.
  bool failing_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(VizHandViewer, AFlushThatStallsOrFailsReportsABacklogWithinTheShutdownTimeout) {
  using namespace std::chrono;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "stalling");
    auto sink = std::make_shared<StuckSink>(failing);
    auto stream = test::memory_stream(sink);
    // There must be something to deliver, or the flush would have nothing for the sink to hold up
    // or refuse.
    ASSERT_TRUE(stream.log_static("viz/hand", velna::ViewCoordinates::right_forward_up()));
    HandViewer viewer{ViewerStream(std::move(stream), nullptr, ""), std::nullopt, std::nullopt, std::nullopt, {}, {}, make_viz_config(), false};
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(flush_hand_viewer(std::move(viewer)));
    const auto took = steady_clock::now() - t0;
    // A refusal is reported at once instead of waiting out the timeout. For a stall, the lower
    // bound shows that the flush really waited and the upper one that it gave up.
    if (failing) {
      EXPECT_LT(took, 200ms);
    } else {
      EXPECT_GE(took, 240ms);
      EXPECT_LT(took, 1s);
    }
    // Frees a delivery still blocked in `accept`, which would otherwise wait forever. The test's
    // own `shared_ptr` keeps the sink alive although the viewer has been moved away.
    sink->release();
  }
}

}  // namespace
}  // namespace zarn::cli::viz
