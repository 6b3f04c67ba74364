/*
 * Brings a viewer up in a fixed order: the configuration is copied (mirrored for a left hand), the
 * stream opened, the static scene and then the layout written into it, and after that the web page
 * started on the stream's URL. A failing step returns its error at once and the later ones don't
 * run. The handle keeps the adjusted configuration and the per-finger digests. Ending consumes the
 * handle, stopping the page before the stream gets a bounded time to empty.
 */
#include "viz/hand/viewer.hpp"

#include <utility>

#include "viz/hand/blueprint.hpp"
#include "viz/scene.hpp"

namespace zarn::cli::viz {
namespace {


std::vector<velna::Vec3> vecs(std::span<const Eigen::Vector3f> points) {
  std::vector<velna::Vec3> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(to_vec3(p));
  return out;
}

// Indexed by finger, thumb first, like the colours and widths it is paired with in the chart
// styles; reordering one list alone would mislabel curves.
constexpr std::array<const char*, 5> kSeriesNames = {"Thumb |F|", "Index |F|", "Middle |F|", "Ring |F|", "Pinky |F|"};

// Without `tactile` the decoders are ignored and the scene ends after the meshes. With it, a
// finger lacking a decoder is skipped in both loops, but the shared resultants entity still covers
// all five.
std::expected<void, Error> log_static_scene(velna::RecordingStream& s, const VizConfig& config, const HandVizModel& model,
                                            const FingertipDecoders& decoders, bool tactile) {
  if (auto r = logged(s.log_static("viz/hand", velna::ViewCoordinates::right_forward_up())); !r) return r;
  if (auto r = logged(s.log_static("viz/hand/model", velna::CoordinateFrame{model.root_link})); !r) return r;
  auto joints = static_joint_list(model);
  if (!joints) return std::unexpected(std::move(joints).error());
  // The first entry ties the root link to the frame of the viz/hand entity through ROOT_FLIP; the
  // static joints follow, so one chunk carries the whole fixed tree.
  std::vector<NamedTransform> tree{{"tf#/viz/hand", model.root_link, ROOT_FLIP}};
  tree.insert(tree.end(), joints->begin(), joints->end());
  if (auto r = log_transform_chunk(s, "viz/hand/model/static_transforms", tree, false, 0); !r) return r;
  for (const auto& v : model.visuals) {
    const auto p = decompose_transform(v.local_transform);
    // A visual without mesh bytes is still logged, as an empty asset with its pose. That pose is
    // relative to the link's frame, named by the CoordinateFrame below, and its quaternion is
    // passed as x, y, z, w, scalar last.
    const velna::Asset3D asset{v.mesh ? *v.mesh : std::vector<std::uint8_t>{}, "model/stl", config.mesh_color};
    const velna::InstancePoses3D pose{{to_vec3(p.translation)}, {{p.rotation.x(), p.rotation.y(), p.rotation.z(), p.rotation.w()}}, {to_vec3(p.scale)}};
    if (auto r = logged(s.log_static(v.entity_path, asset, pose, velna::CoordinateFrame{v.link})); !r) return r;
  }
  if (!tactile) return {};
  for (std::size_t f = 0; f < 5; ++f) {
    if (!decoders[f]) continue;
    if (auto r = log_fingertip_geometry(s, config, f, *decoders[f]); !r) return r;
  }
  velna::SeriesLines styles{{kSeriesNames.begin(), kSeriesNames.end()}, {config.series_colors.begin(), config.series_colors.end()},
                            std::vector<float>(5, config.series_line_width)};
  velna::Mesh3D cones;
  cones.triangle_indices = cone_triangle_indices(5);
  if (auto r = logged(s.log_static("viz/hand/resultants", styles, cones)); !r) return r;
  for (std::size_t f = 0; f < 5; ++f) {
    if (!decoders[f]) continue;
    if (auto r = log_fingertip_bounds(s, config, f, *decoders[f]); !r) return r;
  }
  return {};
}

}  // namespace

VizConfig hand_viewer_config(const VizConfig& config, HandSide side) {
  VizConfig c = config;
  if (side == HandSide::Left) {
    c.pose_eye.position[1] = -c.pose_eye.position[1];
    c.pose_eye.look_target[1] = -c.pose_eye.look_target[1];
  }
  return c;
}

std::expected<void, Error> log_fingertip_geometry(velna::RecordingStream& stream, const VizConfig& config, std::size_t finger,
                                                  const FingertipDecoder& decoder) {
  const std::string path = fingertip_entity_path(finger);
  velna::Mesh3D cones;
  // One cone per taxel point, as triangle indices without vertices. The list depends on the
  // decoder's point count, so a decoder with another count needs this logged again.
  cones.triangle_indices = cone_triangle_indices(decoder.point_count);
  if (auto r = logged(stream.log_static(path, velna::ViewCoordinates::right_up_back(), cones)); !r) return r;
  velna::Mesh3D one;
  one.triangle_indices = cone_triangle_indices(1);
  if (auto r = logged(stream.log_static(panel_resultant_path(path), one)); !r) return r;
  velna::Points3D taxels;
  taxels.positions = vecs(taxel_positions(decoder));
  taxels.colors = {config.taxel_color};
  taxels.radii = {config.taxel_radius};
  return logged(stream.log_static(path + "/taxels", taxels));
}

std::expected<void, Error> log_fingertip_bounds(velna::RecordingStream& stream, const VizConfig& config, std::size_t finger,
                                                const FingertipDecoder& decoder) {
  if (decoder.points.empty()) return {};
  velna::Points3D bounds;
  bounds.positions = vecs(panel_geometry(config, &decoder));
  // Fully transparent and of zero radius, so nothing is drawn: the points contribute just their
  // positions.
  bounds.colors = {velna::Color{0, 0, 0, 0}};
  bounds.radii = {0};
  return logged(stream.log_static(fingertip_entity_path(finger) + "/bounds", bounds));
}

std::expected<std::array<LoggedGeometry, 5>, Error> write_hand_viewer_start(velna::RecordingStream& stream, const std::string& application_id,
                                                                            const std::string& serial_number, const VizConfig& config,
                                                                            const HandVizModel& model, const FingertipDecoders& decoders,
                                                                            bool tactile) {
  if (auto r = log_static_scene(stream, config, model, decoders, tactile); !r) return std::unexpected(std::move(r).error());
  const auto panels = tactile ? fingertip_panels(config, decoders) : std::vector<FingertipPanel>{};
  // The window is held in nanoseconds already; a negative count is what a window past the 64-bit range
  // becomes on the way in.
  if (config.chart_window.count() < 0) return std::unexpected(Error("Velna chart window is too large"));
  if (auto r = build_hand_layout(stream, application_id, serial_number, config, panels); !r) {
    return std::unexpected(std::move(r).error().context("failed to configure the Velna visualization layout"));
  }
  std::array<LoggedGeometry, 5> geometry{};
  for (std::size_t f = 0; f < 5; ++f) {
    // A finger without a decoder keeps `present` false, which tells it apart from a decoder whose
    // digest happens to be 0.
    if (decoders[f]) geometry[f] = {true, decoders[f]->digest};
  }
  return geometry;
}

std::expected<HandViewer, Error> start_hand_viewer(const HandViewerArgs& args, const VizConfig& config, const HandVizModel& model,
                                                   const FingertipDecoders& decoders, bool tactile) {
  const VizConfig copy = hand_viewer_config(config, model.side);
  // A disabled viewer or an unusable address fails here, before a stream has been opened.
  if (auto r = check_viewer_enabled(); !r) return std::unexpected(std::move(r).error());
  auto address = resolve_viewer_address(args.lan, args.bind);
  if (!address) return std::unexpected(std::move(address).error());
  const std::string application_id = "Zarn Hand 2 " + args.serial_number;
  auto live = open_viewer_stream(application_id, *address, copy.flush_interval, copy.grpc_memory_limit);
  if (!live) return std::unexpected(std::move(live).error());
  auto geometry = write_hand_viewer_start(live->stream, application_id, args.serial_number, copy, model, decoders, tactile);
  if (!geometry) return std::unexpected(std::move(geometry).error());
  auto web = start_web_viewer(*address, {live->grpc_url}, args.open_browser);
  if (!web) return std::unexpected(std::move(web).error().context("failed to start Velna's official Web Viewer"));
  // Pushes out the scene and layout before the handle is returned, so a flush error counts as a
  // failed start instead of surfacing during rendering.
  if (auto r = logged(live->stream.flush()); !r) return std::unexpected(std::move(r).error());
  return HandViewer{std::move(*live), std::move(*web), std::nullopt, std::nullopt, *geometry, {}, copy, !address->is_loopback()};
}

bool flush_hand_viewer(HandViewer viewer) {
  viewer.web.reset();  // stops the page's server and joins its thread
  // The cast truncates toward zero: a timeout of 2.7 ms would wait 2 ms, and one under a
  // millisecond becomes 0.
  const auto status = viewer.live.stream.flush_for(std::chrono::duration_cast<std::chrono::milliseconds>(viewer.config.shutdown_flush_timeout));
  // Returning drops the stream either way: after a completed flush nothing is left, otherwise what it still
  // holds is discarded without waiting.
  return status.outcome != velna::FlushOutcome::Completed;
}

}  // namespace zarn::cli::viz
