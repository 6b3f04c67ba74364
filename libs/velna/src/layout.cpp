/*
 * Turns layout records into named components and queues them as the messages of one layout. An
 * append_to() adds to the end of the caller's vector, so several records can be gathered into one
 * list. Such a list goes to LayoutStream::log_components() together with an entity path, which the
 * path helpers can build. The stream stamps its id on the message, tests that it encodes and keeps
 * it until take() hands over the queue.
 */
#include "zarn/velna/layout.hpp"

#include "zarn/velna/format.hpp"
#include "zarn/velna/ids.hpp"

namespace zarn::velna {

namespace {

// Sends an enum as one byte holding its numeric value. Renumbering an enum therefore changes what
// is sent, and values above 255 would be cut to their low byte.
template <class E>
Component ordinal(const char* name, E v) {
  return value<std::uint8_t>(name, static_cast<std::uint8_t>(v));
}
Component vec3(const char* name, const Vec3& v) { return column<float>(name, std::span<const float>(v)); }
// The order is fixed, start before end; VisibleTimeRanges uses the same order for its pairs.
Component range(const char* name, const CursorRange& r) {
  const std::int64_t v[2] = {r.start, r.end};
  return column<std::int64_t>(name, std::span<const std::int64_t>(v));
}

}  // namespace

std::string view_path(std::string_view id) { return "view/" + std::string(id); }
std::string container_path(std::string_view id) { return "container/" + std::string(id); }
std::string view_property_path(std::string_view view, std::string_view property) {
  return std::string(view) + "/" + std::string(property);
}
// Here view is a whole path such as view_path() returns, not a bare id. With "view/a" and
// "arm/hand" the result is "view/a/ViewContents/overrides/arm/hand/visualizers". The parts are
// joined as they are, so an entity with a leading slash would give a double one.
std::string override_path(std::string_view view, std::string_view entity) {
  return std::string(view) + "/ViewContents/overrides/" + std::string(entity) + "/visualizers";
}

void ViewRecord::append_to(std::vector<Component>& out) const {
  out.push_back(text_value("ViewBlueprint.class", view_class));
  out.push_back(text_value("ViewBlueprint.display_name", display_name));
  out.push_back(text_value("ViewBlueprint.space_origin", space_origin));
}

void ViewContents::append_to(std::vector<Component>& out) const { out.push_back(text_column("ViewContents.query", query)); }

// Kind and the three vectors always go out. The speeds are left out when unset, so a reader can
// tell an unset speed from one of 0.
void EyeControls3D::append_to(std::vector<Component>& out) const {
  out.push_back(ordinal("EyeControls3D.kind", kind));
  out.push_back(vec3("EyeControls3D.position", position));
  out.push_back(vec3("EyeControls3D.look_target", look_target));
  out.push_back(vec3("EyeControls3D.eye_up", eye_up));
  if (speed) out.push_back(value<double>("EyeControls3D.speed", *speed));
  if (spin_speed) out.push_back(value<double>("EyeControls3D.spin_speed", *spin_speed));
}

void Background::append_to(std::vector<Component>& out) const {
  out.push_back(ordinal("Background.kind", kind));
  // color_column() takes a span, so the single optional color is viewed as a span of one.
  if (color) out.push_back(color_column("Background.color", std::span<const Color>(&*color, 1)));
}

void LineGrid3D::append_to(std::vector<Component>& out) const { out.push_back(bool_value("LineGrid3D.visible", visible)); }

// Splits the ranges into two parallel columns, where row i of both describes the same range.
// Ranges a 0..10 and b 5..8 become timelines [a, b] and bounds [0, 10, 5, 8] with shape {2, 2}. No
// ranges give shape {0, 2}, whose product 0 still matches the empty data.
void VisibleTimeRanges::append_to(std::vector<Component>& out) const {
  std::vector<std::string> timelines;
  std::vector<std::int64_t> bounds;
  for (const auto& r : ranges) {
    timelines.push_back(r.timeline);
    bounds.insert(bounds.end(), {r.range.start, r.range.end});
  }
  out.push_back(text_column("VisibleTimeRanges.timelines", std::move(timelines)));
  out.push_back(column<std::int64_t>("VisibleTimeRanges.cursor_ranges", std::span<const std::int64_t>(bounds), {ranges.size(), 2}));
}

void TimeAxis::append_to(std::vector<Component>& out) const {
  out.push_back(ordinal("TimeAxis.link", link));
  // An optional that is set is sent even when it holds false, so zoom_lock has three states for a
  // reader: true, false and absent.
  if (view_range) out.push_back(range("TimeAxis.view_range", *view_range));
  if (zoom_lock) out.push_back(bool_value("TimeAxis.zoom_lock", *zoom_lock));
}

// Each axis is a pair of doubles with the minimum first; the values are not compared or swapped
// here.
void VisualBounds2D::append_to(std::vector<Component>& out) const {
  const double x[2] = {x_min, x_max};
  const double y[2] = {y_min, y_max};
  out.push_back(column<double>("VisualBounds2D.x_range", std::span<const double>(x)));
  out.push_back(column<double>("VisualBounds2D.y_range", std::span<const double>(y)));
}

void ContainerRecord::append_to(std::vector<Component>& out) const {
  out.push_back(ordinal("ContainerBlueprint.kind", kind));
  out.push_back(text_value("ContainerBlueprint.display_name", display_name));
  out.push_back(text_column("ContainerBlueprint.contents", contents));
  // Empty shares are left out altogether, while contents above is sent even when the container has
  // none. The number of shares is not compared with the number of contents.
  if (!column_shares.empty()) out.push_back(column<float>("ContainerBlueprint.column_shares", std::span<const float>(column_shares)));
  if (!row_shares.empty()) out.push_back(column<float>("ContainerBlueprint.row_shares", std::span<const float>(row_shares)));
  if (grid_columns) out.push_back(value<std::uint32_t>("ContainerBlueprint.grid_columns", *grid_columns));
}

void ViewportRecord::append_to(std::vector<Component>& out) const {
  out.push_back(text_value("ViewportBlueprint.root_container", root_container));
  out.push_back(bool_value("ViewportBlueprint.auto_layout", auto_layout));
  out.push_back(bool_value("ViewportBlueprint.auto_views", auto_views));
}

void PanelRecord::append_to(std::vector<Component>& out) const {
  out.push_back(ordinal("PanelBlueprint.state", state));
  if (timeline) out.push_back(text_value("PanelBlueprint.timeline", *timeline));
}

// Draws one new id per visualizer, so the two lists have equal length and a name listed twice gets
// two ids. The loop counts a.visualizers because the parameter has already been moved from.
ActiveVisualizers ActiveVisualizers::fresh(std::vector<std::string> visualizers) {
  ActiveVisualizers a{std::move(visualizers), {}};
  for (std::size_t i = 0; i < a.visualizers.size(); ++i) a.instruction_ids.push_back(random_uuid());
  return a;
}

// The lists are paired by index and sent as they stand, so code that fills them without fresh()
// must keep their lengths equal.
void ActiveVisualizers::append_to(std::vector<Component>& out) const {
  out.push_back(text_column("ActiveVisualizers.visualizers", visualizers));
  out.push_back(text_column("ActiveVisualizers.instruction_ids", instruction_ids));
}

void EntityBehavior::append_to(std::vector<Component>& out) const { out.push_back(bool_value("EntityBehavior.visible", visible)); }

// An empty id asks for a random one. The id is settled here once, so all messages of this stream
// carry the same layout_id.
LayoutStream::LayoutStream(std::string application_id, std::string id)
    : application_id_(std::move(application_id)), id_(id.empty() ? random_uuid() : std::move(id)) {}

// Builds a static message without time points. On an error nothing is queued and the earlier
// messages stay. The stream takes no lock, so use from several threads needs one outside.
Result<void> LayoutStream::log_components(std::string_view entity_path, std::vector<Component> components) {
  Message m;
  m.kind = MessageKind::Layout;
  m.entity_path = std::string(entity_path);
  m.is_static = true;
  m.layout_id = id_;
  m.components = std::move(components);
  // Checked here so that a fault shows at the call that made it, not when the layout is sent.
  std::vector<std::uint8_t> scratch;
  // The encoded bytes are thrown away; just the verdict counts. This must come before the push,
  // which moves the message out of m.
  if (auto r = encode_into(m, scratch); !r) return std::unexpected(r.error());
  messages_.push_back(std::move(m));
  return {};
}

// Leaves an empty queue behind, so a second call returns nothing new and the stream can go on
// logging under the same id.
std::vector<Message> LayoutStream::take() { return std::exchange(messages_, {}); }

}  // namespace zarn::velna
