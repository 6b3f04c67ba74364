/*
 * Builds sample data for tests: one list of single records, one small scene and three viewer
 * layouts. The scene and the layouts run through a real RecordingStream into a memory sink, so
 * they have the message order and fields that logging produces. What would differ between runs is
 * pinned: the recording id, the layout and view ids, and the send time. Errors inside the helpers
 * are ignored, so a failed call shows up as missing messages in the returned list.
 */
#include "fixtures.hpp"

#include <cmath>
#include <limits>

#include "zarn/velna/stream.hpp"

namespace zarn::velna::test {

// Gives each sample a name for the test to refer to. Some samples are edge cases on purpose: empty
// lists, unset options, a fully transparent color and NaN values. NaN never equals itself, so a
// plain comparison of those two records fails even when they are right.
std::vector<NamedRecord> every_record() {
  const Color red{255, 0, 0, 255}, clear{0, 0, 0, 0};
  // The mesh comes in two halves, as small_scene logs it: triangle indices without vertices here,
  // and vertices without indices in the next sample. Together they cover the unset side of each
  // optional field.
  Mesh3D indices;
  indices.triangle_indices = std::vector<std::array<std::uint32_t, 3>>{{0, 1, 16}, {33, 18, 17}};
  Mesh3D vertices;
  vertices.vertex_positions = std::vector<Vec3>{{0, 0, 0}, {1, 2, 3}};
  vertices.vertex_normals = std::vector<Vec3>{{0, 0, 1}, {0, 0, -1}};
  vertices.vertex_colors = std::vector<Color>{red, clear};
  return {
      named("ViewCoordinates", ViewCoordinates::right_forward_up()),
      named("CoordinateFrame", CoordinateFrame{"base_link"}),
      named("Transform3D", Transform3D{Vec3{0, 0, 0.1f}, Quat{0, 0, 1, 0}, Vec3{1, 1, -1}}),
      named("InstancePoses3D", InstancePoses3D{{{1, 2, 3}}, {{0, 0, 0, 1}}, {{2, 2, 2}}}),
      named("Asset3D", Asset3D{{'s', 'o', 'l', 'i', 'd', 0}, "model/stl", Color{144, 144, 144, 255}}),
      named("Mesh3D indices", indices),
      named("Mesh3D vertices", vertices),
      named("Points3D", Points3D{{{1, 2, 3}, {4, 5, 6}}, {red}, {-3}, {"a", "b"}, false, true}),
      named("LineStrips3D", LineStrips3D{{{{0, 0, 0}, {1, 1, 1}}, {{2, 2, 2}, {3, 3, 3}, {4, 4, 4}}}, {red, clear}, {}}),
      named("Boxes3D", Boxes3D{{{0.0091f, 0.005f, 0.01135f}}, {{1, 2, 3}}, {{0, 0, 1, 0}}, {red}, {-1}, FillMode::MajorWireframe, false}),
      named("Cylinders3D", Cylinders3D{{0.4f}, {0.0001f}, {{0, 0, 0.2f}}, {{0, 0, 0, 1}}, {red}, FillMode::Solid}),
      named("Tensor", Tensor{{2, 3}, {"row", "column"}, {1, 2, 3, 4, 5, std::numeric_limits<float>::quiet_NaN()}}),
      named("Image", Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true}),
      named("SeriesLines", SeriesLines{{"Thumb |F|", "Index |F|"}, {red, clear}, {2.5f}}),
      named("Scalars", Scalars{{1.5, std::nan("")}}),
      named("ViewRecord", ViewRecord{"3D", "Zarn Glove", "world"}),
      named("ViewContents", ViewContents{{"$origin/**"}}),
      named("EyeControls3D", EyeControls3D{EyeKind::Orbital, {0.02f, -0.27f, 0.085f}, {0.02f, -0.03f, 0.085f}, {0, 0, 1}, 0.24, 0.0}),
      named("Background", Background{BackgroundKind::SolidColor, Color{0, 0, 0, 255}}),
      named("LineGrid3D", LineGrid3D{false}),
      named("VisibleTimeRanges", VisibleTimeRanges{{{"sensor_time", {-60'000'000'000, 0}}}}),
      named("TimeAxis", TimeAxis{TimeAxisLink::Independent, CursorRange{-60'000'000'000, 0}, true}),
      named("VisualBounds2D", VisualBounds2D{-2.735294117647058, 33.73529411764706, -2.117647058823529, 26.11764705882353}),
      named("ContainerRecord", ContainerRecord{ContainerKind::Grid, "Five-finger tactile", {"view/a", "view/b"}, {1, 1}, {}, 2}),
      named("ViewportRecord", ViewportRecord{"container/root", false, false}),
      named("PanelRecord", PanelRecord{PanelState::Expanded, "sensor_time"}),
      named("ActiveVisualizers", ActiveVisualizers{{"Cylinders3D", "Mesh3D"}, {"id-1", "id-2"}}),
      named("ActiveVisualizers empty", ActiveVisualizers{}),
      named("EntityBehavior", EntityBehavior{false}),
  };
}

namespace {

// Runs a stream into a memory sink and gives what it delivered, made repeatable.
template <class F>
std::vector<Message> through_stream(F&& log) {
  auto sink = std::make_shared<MemorySink>();
  // The fixed recording id stands in place of the random one that open would otherwise create.
  auto s = RecordingStreamBuilder("Zarn Glove SN-1").recording_id("fixture-recording").batcher(BatcherConfig::never()).open(sink);
  // A stream that cannot be opened gives an empty list, the same as a sink whose messages cannot
  // be taken.
  if (!s) return {};
  log(*s);
  (void)s->flush();
  auto out = sink->take().value_or(std::vector<Message>{});
  // Packing stamps each message with the current time; zeroing it lets two runs compare equal. The
  // first message is the recording message that open queues.
  for (auto& m : out) m.sent_us = 0;
  return out;
}

// Pads n to the twelve digits of the last group: for 7 that is ten zeros, "0" and "7", for 100
// eight zeros, "0" and "100". An int has at most ten digits, so the padding length never goes
// negative.
std::string fixed_id(int n) { return "00000000-0000-4000-8000-" + std::string(11 - std::to_string(n).size(), '0') + "0" + std::to_string(n); }

}  // namespace

// Mixes static values, a chunk without a time column, a chunk with one, and plain timed messages.
// Chunks do not take the times set on the stream, so 250 ms is given once to set_time_duration and
// again in the time column. The device time is set just before the last message, so only that one
// carries both timelines.
std::vector<Message> small_scene() {
  return through_stream([](RecordingStream& s) {
    (void)s.log_static("viz/hand", ViewCoordinates::right_forward_up());
    (void)s.log_static("viz/hand/model", CoordinateFrame{"base_link"});
    (void)s.send_chunk(transform_chunk("viz/hand/model/static_transforms",
                                       {{{0, 0, 0}, {1, 0, 0, 0}, "tf#/viz/hand", "base_link"}, {{0, 0.01f, 0.02f}, {0, 0, 0, 1}, "base_link", "thumb_1"}},
                                       std::nullopt));
    // The triangles are logged once as static data and the vertices later as timed data, both on
    // the thumb's entity: the shape stays while positions and colors can change with time.
    Mesh3D cone;
    cone.triangle_indices = std::vector<std::array<std::uint32_t, 3>>{{0, 1, 16}, {33, 18, 17}};
    (void)s.log_static("viz/hand/tactile/thumb", ViewCoordinates::right_up_back(), cone);
    (void)s.set_time_duration("sensor_time", 0, 250'000'000);
    (void)s.send_chunk(transform_chunk("viz/hand/transforms", {{{0, 0.01f, 0.02f}, {0, 0, 0.38268343f, 0.9238795f}, "base_link", "thumb_1"}},
                                       TimeColumn{"sensor_time", TimelineKind::Duration, {250'000'000}}));
    Mesh3D vertices;
    // 34 vertices, because the highest index used by the triangles above is 33. Positions, normals
    // and colors must have the same length.
    vertices.vertex_positions = std::vector<Vec3>(34, Vec3{0, 0, 0});
    vertices.vertex_normals = std::vector<Vec3>(34, Vec3{0, 0, 1});
    vertices.vertex_colors = std::vector<Color>(34, Color{250, 204, 21, 255});
    (void)s.log("viz/hand/tactile/thumb", Transform3D{Vec3{0, 0, 0}, Quat{0, 0, 0, 1}, Vec3{1, 1, 1}},
                Cylinders3D{{0.0004f}, {0.00008f}, {{0, 0, 0.0002f}}, {{0, 0, 0, 1}}, {{250, 204, 21, 255}}, FillMode::Solid}, vertices);
    (void)s.log("viz/hand/resultants", Scalars{{1.0, 2.0, std::nan(""), 4.0, 5.0}});
    (void)s.set_time_timestamp_ns("device_time", 1'700'000'000'123'000'000);
    (void)s.log("tactile/display/raw", Image{2, 1, {42, 42, 42, 255, 0, 0, 0, 0}, true}, Tensor{{1, 2}, {"row", "column"}, {0.0f, -1.0f}});
  });
}

namespace {

// Writes the contents and the view record for every view. The paths of its properties are derived
// from the view's own path, so they belong to it alone.
void view(LayoutStream& l, const std::string& path, ViewRecord record, const std::vector<std::string>& query, const EyeControls3D* eye) {
  (void)l.log(view_property_path(path, "ViewContents"), ViewContents{query});
  (void)l.log(path, record);
  // A view without a camera, such as the time series chart, ends after two messages; one with a
  // camera gets three more.
  if (!eye) return;
  (void)l.log(view_property_path(path, "EyeControls3D"), *eye);
  (void)l.log(view_property_path(path, "Background"), Background{BackgroundKind::SolidColor, Color{0, 0, 0, 255}});
  (void)l.log(view_property_path(path, "LineGrid3D"), LineGrid3D{false});
}

// Goes through send_layout, so the result starts with the recording message and ends with the
// activation.
std::vector<Message> send(LayoutStream& layout) {
  return through_stream([&](RecordingStream& s) { (void)s.send_layout(layout.take(), layout.id()); });
}

}  // namespace

// The smallest layout: one 3D view in one container. It logs ten layout messages, five of them
// from view, and the recording and activation bring the result to twelve.
std::vector<Message> hand_pose_layout() {
  // Id 0 is the layout itself; views and containers count on from 1, so every id within a layout
  // differs.
  LayoutStream l("Zarn Hand 2 SN-1", fixed_id(0));
  const std::string pose = view_path(fixed_id(1)), root = container_path(fixed_id(2));
  EyeControls3D pose_eye{EyeKind::Orbital, {0.02f, -0.27f, 0.085f}, {0.02f, -0.03f, 0.085f}, {0, 0, 1}, 0.24, 0.0};
  view(l, pose, {"3D", "Zarn Hand 2 | Pose", "viz/hand"}, {"$origin/**"}, &pose_eye);
  (void)l.log(root, ContainerRecord{ContainerKind::Vertical, "Zarn Hand 2 pose visualization", {pose}, {}, {}, std::nullopt});
  (void)l.log(kViewportPath, ViewportRecord{root, false, false});
  (void)l.log("blueprint_panel", PanelRecord{PanelState::Expanded, std::nullopt});
  (void)l.log("selection_panel", PanelRecord{PanelState::Expanded, std::nullopt});
  (void)l.log("time_panel", PanelRecord{PanelState::Expanded, "sensor_time"});
  return send(l);
}

// The full hand layout: the pose view and a force chart side by side, above a row with one view
// per finger. It logs 61 layout messages, which makes 63 with the recording and the activation.
std::vector<Message> hand_layout() {
  LayoutStream l("Zarn Hand 2 SN-1", fixed_id(0));
  // The two arrays run in parallel: the first gives the entity path and the second the title, so a
  // finger must have the same index in both.
  const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  const char* names[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  // The ids come in separate ranges: 1 and 2 for these views, 10 to 14 for the finger views, 20 to
  // 22 for the containers, 100 to 109 and 200 to 219 for the visualizers. A new id has to stay
  // clear of them.
  const std::string pose = view_path(fixed_id(1)), chart = view_path(fixed_id(2));
  EyeControls3D pose_eye{EyeKind::Orbital, {0.02f, -0.27f, 0.085f}, {0.02f, -0.03f, 0.085f}, {0, 0, 1}, 0.24, 0.0};
  view(l, pose, {"3D", "Zarn Hand 2 | Pose | Taxels | Resultants", "viz/hand"}, {"$origin/**"}, &pose_eye);
  // In the pose view each finger names its two visualizers, while its panel_resultant child gets
  // an empty list. The finger views further down do name visualizers for that child. Finger f uses
  // ids 100 + 2f and 101 + 2f, so the pinky has 108 and 109.
  for (int f = 0; f < 5; ++f) {
    const std::string entity = std::string("viz/hand/tactile/") + fingers[f];
    (void)l.log(override_path(pose, entity), ActiveVisualizers{{"Cylinders3D", "Mesh3D"}, {fixed_id(100 + 2 * f), fixed_id(101 + 2 * f)}});
    (void)l.log(override_path(pose, entity + "/panel_resultant"), ActiveVisualizers{});
  }
  view(l, chart, {"TimeSeries", "Finger resultant force |F| (N)", "viz/hand/resultants"}, {"$origin/**"}, nullptr);
  (void)l.log(view_property_path(chart, "VisibleTimeRanges"), VisibleTimeRanges{{{"sensor_time", {-60'000'000'000, 0}}}});
  (void)l.log(view_property_path(chart, "TimeAxis"), TimeAxis{TimeAxisLink::Independent, CursorRange{-60'000'000'000, 0}, true});
  // Collects the view paths in finger order for the grid container below, whose five column shares
  // and column count of 5 have to match the number of fingers.
  std::vector<std::string> panels;
  for (int f = 0; f < 5; ++f) {
    const std::string entity = std::string("viz/hand/tactile/") + fingers[f];
    const std::string v = view_path(fixed_id(10 + f));
    panels.push_back(v);
    EyeControls3D eye{EyeKind::Orbital, {0.00155f, 0.02068f, 0.04947f}, {0.00055f, 0.01166f, 0.01417f}, {0, 1, 0}, 0.0664, 0.0};
    view(l, v, {"3D", std::string(names[f]) + " fingertip", entity}, {"$origin/**"}, &eye);
    (void)l.log(override_path(v, entity), ActiveVisualizers{{"Cylinders3D", "Mesh3D"}, {fixed_id(200 + 4 * f), fixed_id(201 + 4 * f)}});
    (void)l.log(override_path(v, entity + "/panel_resultant"), ActiveVisualizers{{"Cylinders3D", "Mesh3D"}, {fixed_id(202 + 4 * f), fixed_id(203 + 4 * f)}});
  }
  // Containers refer to their children by path: history holds the pose view and the chart, grid
  // holds the finger views, and root holds both. The viewport then names root as the top of the
  // tree.
  const std::string history = container_path(fixed_id(20)), grid = container_path(fixed_id(21)), root = container_path(fixed_id(22));
  (void)l.log(history, ContainerRecord{ContainerKind::Horizontal, "Hand and force history", {pose, chart}, {1.55f, 1.0f}, {}, std::nullopt});
  (void)l.log(grid, ContainerRecord{ContainerKind::Grid, "Five-finger tactile", panels, {1, 1, 1, 1, 1}, {}, 5});
  (void)l.log(root, ContainerRecord{ContainerKind::Vertical, "Zarn Hand 2 live visualization", {history, grid}, {}, {1.75f, 1.0f}, std::nullopt});
  (void)l.log(kViewportPath, ViewportRecord{root, false, false});
  (void)l.log("blueprint_panel", PanelRecord{PanelState::Expanded, std::nullopt});
  (void)l.log("selection_panel", PanelRecord{PanelState::Expanded, std::nullopt});
  (void)l.log("time_panel", PanelRecord{PanelState::Expanded, "sensor_time"});
  return send(l);
}

// A 3D view of the hands beside a 2D view of the raw tactile image, again ten layout messages and
// twelve in all.
std::vector<Message> glove_layout() {
  LayoutStream l("Zarn Glove SN-1", fixed_id(0));
  // The records are logged one by one instead of through view, because the 3D view gets a camera
  // without a background or grid record and the 2D view gets visual bounds.
  const std::string hands = view_path(fixed_id(1)), raw = view_path(fixed_id(2)), root = container_path(fixed_id(3));
  (void)l.log(view_property_path(hands, "ViewContents"), ViewContents{{"world/**"}});
  (void)l.log(hands, ViewRecord{"3D", "Zarn Glove", "world"});
  (void)l.log(view_property_path(raw, "ViewContents"), ViewContents{{"$origin/**"}});
  (void)l.log(raw, ViewRecord{"2D", "Raw 24x31", "tactile/display/raw"});
  (void)l.log(root, ContainerRecord{ContainerKind::Horizontal, "", {hands, raw}, {45, 55}, {}, std::nullopt});
  (void)l.log(kViewportPath, ViewportRecord{root, false, false});
  (void)l.log(view_property_path(hands, "EyeControls3D"),
              EyeControls3D{EyeKind::Orbital, {-0.2836858f, 0.2934891f, 0.646536f}, {0.21f, -0.015f, 0.0f}, {0, 0, 1}, std::nullopt, std::nullopt});
  (void)l.log(view_property_path(raw, "VisualBounds2D"),
              VisualBounds2D{-2.735294117647058, 33.73529411764706, -2.117647058823529, 26.11764705882353});
  // One override for the tactile entity under each wrist, and only within the 3D view: the path is
  // built from that view's own.
  for (const char* wrist : {"l_wrist", "r_wrist"}) {
    (void)l.log(override_path(hands, std::string("world/waist/") + wrist + "/hand/tactile"), EntityBehavior{false});
  }
  return send(l);
}

}  // namespace zarn::velna::test
