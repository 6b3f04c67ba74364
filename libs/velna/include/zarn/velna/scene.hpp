#pragma once
// The scene records: each writes its components into the batch of one log call. A column of one
// element applies to every instance of the record (one colour or radius for all points). Optional
// fields that are absent are not written, so a later log changes only what it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/velna/component.hpp"
#include "zarn/velna/message.hpp"

namespace zarn::velna {

template <class R>
concept Record = requires(const R& r, std::vector<Component>& out) { r.append_to(out); };

// Axis directions of a view's space, in the order X, Y, Z.
enum class AxisDirection : std::uint8_t { Up = 1, Down = 2, Right = 3, Left = 4, Forward = 5, Back = 6 };

struct ViewCoordinates {
  std::array<AxisDirection, 3> xyz;
  static ViewCoordinates right_forward_up() { return {{AxisDirection::Right, AxisDirection::Forward, AxisDirection::Up}}; }
  static ViewCoordinates right_up_back() { return {{AxisDirection::Right, AxisDirection::Up, AxisDirection::Back}}; }
  void append_to(std::vector<Component>& out) const;
};

// The named coordinate frame the entity's data is drawn in.
struct CoordinateFrame {
  std::string frame;
  void append_to(std::vector<Component>& out) const;
};

// Maps the entity's space into its parent's (parent from child).
struct Transform3D {
  std::optional<Vec3> translation;
  std::optional<Quat> quaternion;
  std::optional<Vec3> scale;
  void append_to(std::vector<Component>& out) const;
};

// Rows of transforms between named frames, sent as one chunk.
struct TransformRow {
  Vec3 translation{};
  Quat quaternion{0, 0, 0, 1};
  std::string parent_frame;
  std::string child_frame;
};
// One row per transform; with a time column the chunk is timed, without one it is static.
Chunk transform_chunk(std::string entity_path, const std::vector<TransformRow>& rows, std::optional<TimeColumn> time);

struct InstancePoses3D {
  std::vector<Vec3> translations;
  std::vector<Quat> quaternions;
  std::vector<Vec3> scales;
  void append_to(std::vector<Component>& out) const;
};

struct Asset3D {
  std::vector<std::uint8_t> blob;
  std::string media_type = "model/stl";
  std::optional<Color> albedo_factor;
  void append_to(std::vector<Component>& out) const;
};

// Fields left unset are not written: the triangle indices can be logged once, statically, and
// the vertex data per frame on the same entity.
struct Mesh3D {
  std::optional<std::vector<std::array<std::uint32_t, 3>>> triangle_indices;
  std::optional<std::vector<Vec3>> vertex_positions;
  std::optional<std::vector<Vec3>> vertex_normals;
  std::optional<std::vector<Color>> vertex_colors;
  void append_to(std::vector<Component>& out) const;
};

// Radii: positive in metres, negative in screen points. Colour alpha 0 draws nothing.
struct Points3D {
  std::vector<Vec3> positions;
  std::vector<Color> colors;
  std::vector<float> radii;
  std::vector<std::string> labels;
  std::optional<bool> show_labels;
  std::optional<bool> flat_shading;
  void append_to(std::vector<Component>& out) const;
};

struct LineStrips3D {
  std::vector<std::vector<Vec3>> strips;
  std::vector<Color> colors;
  std::vector<float> radii;
  void append_to(std::vector<Component>& out) const;
};

enum class FillMode : std::uint8_t { MajorWireframe = 1, DenseWireframe = 2, Solid = 3 };

struct Boxes3D {
  std::vector<Vec3> half_sizes;
  std::vector<Vec3> centers;
  std::vector<Quat> quaternions;
  std::vector<Color> colors;
  std::vector<float> radii;
  std::optional<FillMode> fill_mode;
  std::optional<bool> show_labels;
  void append_to(std::vector<Component>& out) const;
};

struct Cylinders3D {
  std::vector<float> lengths;
  std::vector<float> radii;
  std::vector<Vec3> centers;
  std::vector<Quat> quaternions;
  std::vector<Color> colors;
  std::optional<FillMode> fill_mode;
  void append_to(std::vector<Component>& out) const;
};

struct Tensor {
  std::vector<std::uint64_t> shape;
  std::vector<std::string> dimension_names;
  std::vector<float> data;  // row-major, the product of shape values
  void append_to(std::vector<Component>& out) const;
};

// RGBA8 pixels, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool nearest_filter = false;  // magnify without smoothing
  void append_to(std::vector<Component>& out) const;
};

struct SeriesLines {
  std::vector<std::string> names;
  std::vector<Color> colors;
  std::vector<float> widths;
  void append_to(std::vector<Component>& out) const;
};

// One value per series; NaN leaves a gap.
struct Scalars {
  std::vector<double> values;
  void append_to(std::vector<Component>& out) const;
};

// A bare batch of components counts as a record too (for tests and for callers that build their own).
struct Components {
  std::vector<Component> items;
  void append_to(std::vector<Component>& out) const { out.insert(out.end(), items.begin(), items.end()); }
};

}  // namespace zarn::velna
