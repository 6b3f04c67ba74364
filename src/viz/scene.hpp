#pragma once
// The hand viewer's drawing primitives: transforms split into parts and logged as chunks between named
// frames, the fixed flip under the hand entity, the fingertip's frame, force colours from green over yellow
// to red, and force arrows made of a cylinder shaft and a cone mesh. Everything is single precision.
//
//   auto g = build_arrow_geometry(arrows, shaft_radius, cone_radius, max_cone_length);
//   stream.log(path, arrow_cylinders(g), arrow_cone_mesh(g));   // the cone indices were logged once, static

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/model/hand.hpp"
#include "viz/tactile/fingertip_decoder.hpp"
#include "zarn/velna/scene.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::cli::viz {

// A velna result as ours: the layer's message, no context.
std::expected<void, Error> logged(const velna::Result<void>& r);
velna::Vec3 to_vec3(const Eigen::Vector3f& v);

struct TransformParts {
  Eigen::Quaternionf rotation = Eigen::Quaternionf::Identity();  // (x, y, z, w)
  Eigen::Vector3f scale = Eigen::Vector3f::Ones();
  Eigen::Vector3f translation = Eigen::Vector3f::Zero();
};

// Scale x carries the sign of the determinant (a mirror gives -1); the quaternion is taken from the
// diagonal's four cases.
TransformParts decompose_transform(const Transform& m);
velna::Transform3D transform_from_matrix(const Transform& m);

// One chunk of (parent frame, child frame, translation, rotation) rows; timed ones carry "sensor_time".
std::expected<void, Error> log_transform_chunk(velna::RecordingStream& stream, std::string_view entity_path,
                                               std::span<const NamedTransform> transforms, bool timed, std::int64_t time_ns);

// 180 degrees about X, written with the single-precision sine of pi, between "viz/hand" and the root link.
extern const Transform ROOT_FLIP;

// The fingertip's own frame (taxel positions and forces) in the frame of "viz/hand".
std::expected<Transform, Error> fingertip_transform(const HandVizModel& model, std::size_t finger, const FingertipDecoder& decoder);
// The decoder's taxel positions, in point order.
std::vector<Eigen::Vector3f> taxel_positions(const FingertipDecoder& decoder);
// The taxels nearest the centre of the taxel pad in x-y, averaged: where the fingertip's resultant starts.
Eigen::Vector3f taxel_anchor(const FingertipDecoder& decoder);
Eigen::Vector3f points_center(std::span<const Eigen::Vector3f> points);
std::array<float, 2> points_extent(std::span<const Eigen::Vector3f> points, const Eigen::Vector3f& u, const Eigen::Vector3f& v);

velna::Color force_color(const VizConfig& config, float magnitude, float full_scale);

struct ArrowSpec {
  Eigen::Vector3f origin = Eigen::Vector3f::Zero();
  Eigen::Vector3f vector = Eigen::Vector3f::Zero();  // from the origin to the tip
  velna::Color color;
};

inline constexpr std::size_t CONE_SEGMENTS = 16;
inline constexpr std::size_t CONE_VERTICES = 2 * CONE_SEGMENTS + 2;  // side ring, apex, base rim, base centre

struct ArrowGeometry {
  // Per arrow: the shaft.
  std::vector<float> shaft_lengths;
  std::vector<float> shaft_radii;
  std::vector<velna::Vec3> shaft_centers;
  std::vector<velna::Quat> shaft_rotations;
  std::vector<velna::Color> shaft_colors;
  // Per cone vertex: arrow k owns 34k .. 34k + 33.
  std::vector<velna::Vec3> cone_positions;
  std::vector<velna::Vec3> cone_normals;
  std::vector<velna::Color> cone_colors;
};

ArrowGeometry build_arrow_geometry(std::span<const ArrowSpec> arrows, float shaft_radius, float cone_radius, float max_cone_length);
// Appends the 34 vertices of one cone; its side and base rim are built on the branchless orthonormal basis
// of the unit direction d.
void append_cone(ArrowGeometry& g, const Eigen::Vector3f& base, const Eigen::Vector3f& apex, const Eigen::Vector3f& d,
                 velna::Color color, float radius);
// Two triangles per segment and cone: the side, then the base.
std::vector<std::array<std::uint32_t, 3>> cone_triangle_indices(std::size_t cones);
velna::Cylinders3D arrow_cylinders(const ArrowGeometry& g);
// Vertex positions, normals and colours only: the indices are static.
velna::Mesh3D arrow_cone_mesh(const ArrowGeometry& g);

std::string fingertip_entity_path(std::size_t finger);   // "viz/hand/tactile/{finger}"
std::string panel_resultant_path(std::string_view path);  // "{path}/panel_resultant"

}  // namespace zarn::cli::viz
