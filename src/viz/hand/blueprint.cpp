/*
 * Turns the viewer configuration and the fingertip decoders into cameras and a screen layout.
 * fingertip_panels gives the pads one common framing from the points of panel_geometry, and
 * build_hand_layout writes views, containers and side panels to one LayoutStream before handing
 * its messages to the live stream. Views and containers refer to each other by paths made from
 * random ids, so an id is drawn once and its path reused. The first failed write ends the build
 * before anything is sent.
 */
#include "viz/hand/blueprint.hpp"

#include <cmath>
#include <limits>

#include "viz/model/hand.hpp"
#include "viz/scene.hpp"
#include "zarn/velna/ids.hpp"

namespace zarn::cli::viz {
namespace {

Eigen::Vector3f eig(const Vec3& v) { return {v[0], v[1], v[2]}; }

constexpr std::array<std::string_view, 5> kCapitalised = {"Thumb", "Index", "Middle", "Ring", "Pinky"};

// NaN quotients are left out; NaN only when both are.
float zoom_of(float a, float b) {
  // std::max would hand back a NaN in its first argument, so NaN is sorted out before the
  // comparison. 0/0 arises when both the finger and the reference have no extent along an axis.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

PanelEye panel_eye(const EyeConfig& eye) { return {eig(eye.position), eig(eye.look_target), eig(eye.up), eye.speed}; }

std::vector<Eigen::Vector3f> panel_geometry(const VizConfig& config, const FingertipDecoder* decoder) {
  std::vector<Eigen::Vector3f> out;
  if (!decoder) return out;
  // p stays separate from out because the loop reads it while out grows and may reallocate. n
  // taxels give 5n points.
  const auto p = taxel_positions(*decoder);
  const float k = config.taxel_arrow_scale.normalized, r = config.panel_reference_value;
  out = p;
  for (const auto& q : p) {
    for (float sx : {1.0f, -1.0f}) {
      // The corners reach k * r along -z, where log_new_reading draws a positive z force before
      // the taxel's orientation is applied. With k = 0.01 and r = 10 they lie at x ±0.024, y
      // ±0.018 and z -0.1 from the taxel.
      for (float sy : {1.0f, -1.0f}) out.push_back(q + k * Eigen::Vector3f(sx * 0.24f * r, sy * 0.18f * r, -r));
    }
  }
  return out;
}

std::vector<FingertipPanel> fingertip_panels(const VizConfig& config, std::span<const std::optional<FingertipDecoder>, 5> decoders) {
  const PanelEye e0 = panel_eye(config.fingertip_eye);
  std::array<std::vector<Eigen::Vector3f>, 5> geometry;
  std::optional<std::size_t> reference;
  for (std::size_t f = 0; f < 5; ++f) {
    geometry[f] = panel_geometry(config, decoders[f] ? &*decoders[f] : nullptr);
    if (!reference && !geometry[f].empty()) reference = f;
  }
  std::array<PanelEye, 5> eyes;
  eyes.fill(e0);
  if (reference) {
    const Eigen::Vector3f c_ref = points_center(geometry[*reference]);
    PanelEye ref = e0;
    // The configured eye is used unchanged when finger 0 is the reference. For another reference
    // it is shifted to look at that pad's centre, with the viewing offset kept.
    if (*reference != 0) ref.position = c_ref + (e0.position - e0.target), ref.target = c_ref;
    const Eigen::Vector3f fwd = (e0.target - e0.position).normalized();
    const Eigen::Vector3f right = fwd.cross(e0.up).normalized();
    // Recomputed from right and fwd, since the configured up need not be perpendicular to the view
    // direction. The shift of ref does not turn the eye, so these axes hold for it too.
    const Eigen::Vector3f up = right.cross(fwd).normalized();
    const auto [a_r, a_u] = points_extent(geometry[*reference], right, up);
    for (std::size_t f = 0; f < 5; ++f) {
      if (geometry[f].empty()) continue;
      if (f == *reference) {
        eyes[f] = ref;
        continue;
      }
      const Eigen::Vector3f c = points_center(geometry[f]);
      const auto [e_r, e_u] = points_extent(geometry[f], right, up);
      // The larger ratio wins so that the pad fits both ways. Extents of 0.03 by 0.02 against a
      // reference of 0.02 by 0.02 give 1.5 and 1, so the eye stands 1.5 times as far away.
      const float zoom = zoom_of(e_r / a_r, e_u / a_u);
      // Offsets from the reference centre are scaled and moved to this pad's centre, which keeps
      // the viewing angle. When the reference is not finger 0, ref.target equals c_ref and the
      // target lands on c.
      eyes[f] = {(ref.position - c_ref) * zoom + c, (ref.target - c_ref) * zoom + c, ref.up, ref.speed * zoom};
    }
  }
  const Eigen::Vector3f signs = eig(config.panel_axis_signs);
  std::vector<FingertipPanel> out;
  for (std::size_t f = 0; f < 5; ++f) {
    PanelEye e = eyes[f];
    // The signs come last because the centres and extents above are in the pads' own coordinates.
    // Signs of (1, -1, 1) turn a position (0.1, 0.2, 0.3) into (0.1, -0.2, 0.3); target and up
    // have to flip with it.
    e.position = e.position.cwiseProduct(signs), e.target = e.target.cwiseProduct(signs), e.up = e.up.cwiseProduct(signs);
    out.push_back({f, fingertip_entity_path(f), std::string(kCapitalised[f]) + " fingertip", e});
  }
  return out;
}

std::expected<void, Error> make_view(velna::LayoutStream& layout, std::string_view view_id, std::string_view view_class,
                                     std::string_view display_name, std::string_view origin, const PanelEye* eye,
                                     const VizConfig& config) {
  const std::string path = velna::view_path(view_id);
  if (auto r = logged(layout.log(velna::view_property_path(path, "ViewContents"), velna::ViewContents{{"$origin/**"}})); !r) return r;
  if (auto r = logged(layout.log(path, velna::ViewRecord{std::string(view_class), std::string(display_name), std::string(origin)})); !r) return r;
  // A chart passes no eye and needs none of the 3D properties below.
  if (!eye) return {};
  const velna::EyeControls3D controls{velna::EyeKind::Orbital, to_vec3(eye->position), to_vec3(eye->target), to_vec3(eye->up),
                                      static_cast<double>(eye->speed), static_cast<double>(config.eye_spin_speed)};
  if (auto r = logged(layout.log(velna::view_property_path(path, "EyeControls3D"), controls)); !r) return r;
  if (auto r = logged(layout.log(velna::view_property_path(path, "Background"),
                                  velna::Background{velna::BackgroundKind::SolidColor, config.background_color}));
      !r) {
    return r;
  }
  return logged(layout.log(velna::view_property_path(path, "LineGrid3D"), velna::LineGrid3D{config.line_grid_visible}));
}

std::expected<void, Error> make_container(velna::LayoutStream& layout, std::string_view container_id, velna::ContainerKind kind,
                                          std::string_view display_name, std::vector<std::string> children,
                                          std::vector<float> column_shares, std::vector<float> row_shares,
                                          std::optional<std::uint32_t> grid_columns) {
  return logged(layout.log(velna::container_path(container_id),
                            velna::ContainerRecord{kind, std::string(display_name), std::move(children), std::move(column_shares),
                                                   std::move(row_shares), grid_columns}));
}

std::expected<void, Error> set_arrow_visualizers(velna::LayoutStream& layout, std::string_view view_path, std::string_view entity_path) {
  return logged(layout.log(velna::override_path(view_path, entity_path), velna::ActiveVisualizers::fresh({"Cylinders3D", "Mesh3D"})));
}

std::expected<void, Error> build_hand_layout(velna::RecordingStream& live, const std::string& application_id,
                                             const std::string& /*serial_number*/, const VizConfig& config,
                                             std::span<const FingertipPanel> panels) {
  // An in-memory layout stream cannot fail to open; its writes are checked one by one.
  velna::LayoutStream layout(application_id);
  const std::string pose_id = velna::random_uuid();
  const std::string pose = velna::view_path(pose_id);
  const PanelEye pose_eye = panel_eye(config.pose_eye);
  const char* pose_name = panels.empty() ? "Zarn Hand 2 | Pose" : "Zarn Hand 2 | Pose | Taxels | Resultants";
  if (auto r = make_view(layout, pose_id, "3D", pose_name, "viz/hand", &pose_eye, config); !r) return r;
  for (const auto& p : panels) {
    if (auto r = set_arrow_visualizers(layout, pose, p.entity_path); !r) return r;
    // The pose view lists no visualizer for the panel's own resultant, as log_resultant_arrows
    // logs separate arrows for the whole hand. The panel's view names the visualizers for the same
    // entity further down.
    if (auto r = logged(layout.log(velna::override_path(pose, panel_resultant_path(p.entity_path)), velna::ActiveVisualizers{})); !r) return r;
  }
  // Drawn before the branch, since both layouts log their root under this id and the viewport
  // record names it at the end.
  const std::string root_id = velna::random_uuid();
  if (panels.empty()) {
    if (auto r = make_container(layout, root_id, velna::ContainerKind::Vertical, "Zarn Hand 2 pose visualization", {pose}, {}, {}, std::nullopt); !r) {
      return r;
    }
  } else {
    const std::string chart_id = velna::random_uuid();
    const std::string chart = velna::view_path(chart_id);
    if (auto r = make_view(layout, chart_id, "TimeSeries", "Finger resultant force |F| (N)", "viz/hand/resultants", nullptr, config); !r) return r;
    const auto window = static_cast<std::int64_t>(config.chart_window.count());
    // The range reaches back from the cursor: a window count of 10 gives -10 to 0. The visible
    // data and the axis share it, so they cover the same span.
    const velna::CursorRange range{-window, 0};
    if (auto r = logged(layout.log(velna::view_property_path(chart, "VisibleTimeRanges"), velna::VisibleTimeRanges{{{"sensor_time", range}}})); !r) {
      return r;
    }
    if (auto r = logged(layout.log(velna::view_property_path(chart, "TimeAxis"), velna::TimeAxis{velna::TimeAxisLink::Independent, range, true})); !r) {
      return r;
    }
    std::vector<std::string> panel_views;
    for (const auto& p : panels) {
      const std::string id = velna::random_uuid();
      const std::string view = velna::view_path(id);
      panel_views.push_back(view);
      if (auto r = make_view(layout, id, "3D", p.view_name, p.entity_path, &p.eye, config); !r) return r;
      if (auto r = set_arrow_visualizers(layout, view, p.entity_path); !r) return r;
      if (auto r = set_arrow_visualizers(layout, view, panel_resultant_path(p.entity_path)); !r) return r;
    }
    const std::string history_id = velna::random_uuid(), grid_id = velna::random_uuid();
    const auto& h = config.history_column_shares;
    if (auto r = make_container(layout, history_id, velna::ContainerKind::Horizontal, "Hand and force history", {pose, chart}, {h[0], h[1]}, {},
                                std::nullopt);
        !r) {
      return r;
    }
    // One row with as many columns as panels and equal shares, so five panels get a fifth of the
    // width each.
    if (auto r = make_container(layout, grid_id, velna::ContainerKind::Grid, "Five-finger tactile", panel_views,
                                std::vector<float>(panels.size(), 1.0f), {}, static_cast<std::uint32_t>(panels.size()));
        !r) {
      return r;
    }
    const auto& rows = config.root_row_shares;
    if (auto r = make_container(layout, root_id, velna::ContainerKind::Vertical, "Zarn Hand 2 live visualization",
                                {velna::container_path(history_id), velna::container_path(grid_id)}, {}, {rows[0], rows[1]}, std::nullopt);
        !r) {
      return r;
    }
  }
  if (auto r = logged(layout.log(velna::kViewportPath, velna::ViewportRecord{velna::container_path(root_id), false, false})); !r) return r;
  for (const char* panel : {"blueprint_panel", "selection_panel"}) {
    if (auto r = logged(layout.log(panel, velna::PanelRecord{velna::PanelState::Expanded, std::nullopt})); !r) return r;
  }
  // The time panel names the timeline that log_hand_frame writes, so the two names have to stay
  // equal.
  if (auto r = logged(layout.log("time_panel", velna::PanelRecord{velna::PanelState::Expanded, "sensor_time"})); !r) return r;
  auto messages = layout.take();
  if (messages.empty()) return std::unexpected(Error("Velna blueprint produced no messages"));
  return logged(live.send_layout(std::move(messages), layout.id()));
}

}  // namespace zarn::cli::viz
