#pragma once
// Layout records: views, containers, view properties, overrides, panels and the viewport, each
// logged at its layout entity of an in-memory layout stream; RecordingStream::send_layout sends
// what it collected as one transmission.
//
//   LayoutStream layout(app_id);
//   std::string view = view_path(random_uuid());
//   layout.log(view, ViewRecord{"3D", "Zarn Glove", "world"});
//   layout.log(view_property_path(view, "ViewContents"), ViewContents{{"world/**"}});
//   live.send_layout(layout.take(), layout.id());

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/velna/component.hpp"
#include "zarn/velna/error.hpp"
#include "zarn/velna/message.hpp"
#include "zarn/velna/scene.hpp"

namespace zarn::velna {

enum class ContainerKind : std::uint8_t { Tabs = 1, Horizontal = 2, Vertical = 3, Grid = 4 };
enum class EyeKind : std::uint8_t { FirstPerson = 1, Orbital = 2 };
enum class BackgroundKind : std::uint8_t { DarkGradient = 1, BrightGradient = 2, SolidColor = 3 };
enum class PanelState : std::uint8_t { Hidden = 1, Collapsed = 2, Expanded = 3 };
enum class TimeAxisLink : std::uint8_t { Independent = 1, LinkToGlobal = 2 };

// Layout entity paths.
std::string view_path(std::string_view id);        // "view/{id}"
std::string container_path(std::string_view id);   // "container/{id}"
std::string view_property_path(std::string_view view, std::string_view property);  // "{view}/{property}"
// "{view}/ViewContents/overrides/{entity}/visualizers"
std::string override_path(std::string_view view, std::string_view entity);
inline constexpr std::string_view kViewportPath = "viewport";

// At the view's entity. Classes: "3D", "2D", "TimeSeries".
struct ViewRecord {
  std::string view_class;
  std::string display_name;
  std::string space_origin;
  void append_to(std::vector<Component>& out) const;
};

// Contents query expressions, such as "$origin/**".
struct ViewContents {
  std::vector<std::string> query;
  void append_to(std::vector<Component>& out) const;
};

struct EyeControls3D {
  EyeKind kind = EyeKind::Orbital;
  Vec3 position{};
  Vec3 look_target{};
  Vec3 eye_up{0, 0, 1};
  std::optional<double> speed;
  std::optional<double> spin_speed;
  void append_to(std::vector<Component>& out) const;
};

struct Background {
  BackgroundKind kind = BackgroundKind::DarkGradient;
  std::optional<Color> color;
  void append_to(std::vector<Component>& out) const;
};

struct LineGrid3D {
  bool visible = true;
  void append_to(std::vector<Component>& out) const;
};

// A span of a timeline given relative to the time cursor, in nanoseconds.
struct CursorRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct VisibleTimeRange {
  std::string timeline;
  CursorRange range;
};
struct VisibleTimeRanges {
  std::vector<VisibleTimeRange> ranges;
  void append_to(std::vector<Component>& out) const;
};

struct TimeAxis {
  TimeAxisLink link = TimeAxisLink::Independent;
  std::optional<CursorRange> view_range;
  std::optional<bool> zoom_lock;
  void append_to(std::vector<Component>& out) const;
};

struct VisualBounds2D {
  double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  void append_to(std::vector<Component>& out) const;
};

// At the container's entity; contents are the children's layout entities, in order.
struct ContainerRecord {
  ContainerKind kind = ContainerKind::Horizontal;
  std::string display_name;
  std::vector<std::string> contents;
  std::vector<float> column_shares;
  std::vector<float> row_shares;
  std::optional<std::uint32_t> grid_columns;
  void append_to(std::vector<Component>& out) const;
};

// At "viewport".
struct ViewportRecord {
  std::string root_container;  // the root container's layout entity
  bool auto_layout = false;
  bool auto_views = false;
  void append_to(std::vector<Component>& out) const;
};

// At "blueprint_panel", "selection_panel" or "time_panel" (the time panel also names a timeline).
struct PanelRecord {
  PanelState state = PanelState::Expanded;
  std::optional<std::string> timeline;
  void append_to(std::vector<Component>& out) const;
};

// The visualizers a view runs for an entity; an empty list draws nothing.
struct ActiveVisualizers {
  std::vector<std::string> visualizers;      // "Cylinders3D", "Mesh3D", ...
  std::vector<std::string> instruction_ids;  // one per visualizer
  // Each visualizer with a fresh instruction id.
  static ActiveVisualizers fresh(std::vector<std::string> visualizers);
  void append_to(std::vector<Component>& out) const;
};

struct EntityBehavior {
  bool visible = true;
  void append_to(std::vector<Component>& out) const;
};

// Collects layout messages in memory, in order; nothing is delivered until taken.
class LayoutStream {
 public:
  explicit LayoutStream(std::string application_id, std::string id = {});  // id: a random UUID unless given
  const std::string& application_id() const { return application_id_; }
  const std::string& id() const { return id_; }

  template <Record... R>
  Result<void> log(std::string_view entity_path, const R&... records) {
    std::vector<Component> out;
    (records.append_to(out), ...);
    return log_components(entity_path, std::move(out));
  }
  Result<void> log_components(std::string_view entity_path, std::vector<Component> components);
  std::vector<Message> take();
  std::size_t size() const { return messages_.size(); }

 private:
  std::string application_id_;
  std::string id_;
  std::vector<Message> messages_;
};

}  // namespace zarn::velna
