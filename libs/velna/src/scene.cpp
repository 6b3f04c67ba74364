/*
 * Flattens scene data into named, typed columns. An append_to() adds its components to the
 * caller's vector; the main data of a type is mostly pushed directly, while extras go through the
 * put() overloads, which skip what is empty or unset. transform_chunk() differs in that it builds
 * a whole chunk from many rows. Sizes are not compared here: whether data fits its shape is
 * decided by the rules in format_rules.hpp.
 */
#include "zarn/velna/scene.hpp"

namespace zarn::velna {

namespace {

// The general case, for plain numbers such as radii. Overload resolution prefers the more special
// forms below for arrays, colors and strings. An empty vector adds no component, so a reader sees
// it as absent, not as a column of zero rows.
template <class T>
void put(std::vector<Component>& out, const char* name, const std::vector<T>& v) {
  if (!v.empty()) out.push_back(column<T>(name, std::span<const T>(v)));
}
template <std::size_t N>
void put(std::vector<Component>& out, const char* name, const std::vector<std::array<float, N>>& v) {
  if (!v.empty()) out.push_back(column<N>(name, std::span<const std::array<float, N>>(v)));
}
void put(std::vector<Component>& out, const char* name, const std::vector<Color>& v) {
  if (!v.empty()) out.push_back(color_column(name, v));
}
void put(std::vector<Component>& out, const char* name, const std::vector<std::string>& v) {
  if (!v.empty()) out.push_back(text_column(name, v));
}
// Tests whether a value is set, not whether it is true: a set false is sent.
void put(std::vector<Component>& out, const char* name, const std::optional<bool>& v) {
  if (v) out.push_back(bool_value(name, *v));
}
void put(std::vector<Component>& out, const char* name, const std::optional<FillMode>& v) {
  if (v) out.push_back(value<std::uint8_t>(name, static_cast<std::uint8_t>(*v)));
}
// Sends a single vector as a column of one row, by viewing the optional's content as a span of
// length 1.
template <std::size_t N>
void put_one(std::vector<Component>& out, const char* name, const std::optional<std::array<float, N>>& v) {
  if (v) out.push_back(column<N>(name, std::span<const std::array<float, N>>(&*v, 1)));
}

}  // namespace

void ViewCoordinates::append_to(std::vector<Component>& out) const {
  std::array<std::uint8_t, 3> codes{};
  // Each axis code is sent as its numeric value in one byte, in the order of xyz, so the enum's
  // numbering is part of the format.
  for (std::size_t i = 0; i < 3; ++i) codes[i] = static_cast<std::uint8_t>(xyz[i]);
  out.push_back(column<std::uint8_t>("ViewCoordinates.xyz", std::span<const std::uint8_t>(codes)));
}

void CoordinateFrame::append_to(std::vector<Component>& out) const { out.push_back(text_value("CoordinateFrame.frame", frame)); }

// Parts that are unset are left out, so a transform with just a translation adds one component and
// an empty one adds none.
void Transform3D::append_to(std::vector<Component>& out) const {
  put_one(out, "Transform3D.translation", translation);
  put_one(out, "Transform3D.quaternion", quaternion);
  put_one(out, "Transform3D.scale", scale);
}

// Turns a list of rows into columns. Each row adds one entry to all four lists, even when a frame
// name is empty, because check_message() wants the first dimension of every chunk column to equal
// the row count. Three rows thus need three values in time, if it is given.
Chunk transform_chunk(std::string entity_path, const std::vector<TransformRow>& rows, std::optional<TimeColumn> time) {
  std::vector<Vec3> t;
  std::vector<Quat> q;
  std::vector<std::string> parents, children;
  for (const auto& r : rows) {
    t.push_back(r.translation);
    q.push_back(r.quaternion);
    parents.push_back(r.parent_frame);
    children.push_back(r.child_frame);
  }
  // The path and the time are moved, but rows.size() is taken from the input, so an empty list
  // gives a chunk of 0 rows that still has its four columns.
  Chunk c{std::move(entity_path), rows.size(), {}, std::move(time)};
  c.columns.push_back(column<3>("Transform3D.translation", std::span<const Vec3>(t)));
  c.columns.push_back(column<4>("Transform3D.quaternion", std::span<const Quat>(q)));
  c.columns.push_back(text_column("Transform3D.parent_frame", std::move(parents)));
  c.columns.push_back(text_column("Transform3D.child_frame", std::move(children)));
  return c;
}

void InstancePoses3D::append_to(std::vector<Component>& out) const {
  put(out, "InstancePoses3D.translations", translations);
  put(out, "InstancePoses3D.quaternions", quaternions);
  put(out, "InstancePoses3D.scales", scales);
}

// The blob and its media type always go together; the bytes are passed on without being parsed.
void Asset3D::append_to(std::vector<Component>& out) const {
  out.push_back(column<std::uint8_t>("Asset3D.blob", std::span<const std::uint8_t>(blob)));
  out.push_back(text_value("Asset3D.media_type", media_type));
  if (albedo_factor) out.push_back(color_column("Asset3D.albedo_factor", std::span<const Color>(&*albedo_factor, 1)));
}

void Mesh3D::append_to(std::vector<Component>& out) const {
  // Unset and empty differ here: an unset field adds nothing, while a set but empty one sends a
  // column of zero rows. put() would drop both.
  if (triangle_indices) {
    const auto& t = *triangle_indices;
    // Views the triangles as one flat run of indices: 2 triangles are 6 values with shape {2, 3}.
    // The null pointer stands in for an empty list, since front() on an empty vector is undefined.
    out.push_back(column<std::uint32_t>("Mesh3D.triangle_indices",
                                        std::span<const std::uint32_t>(t.empty() ? nullptr : t.front().data(), t.size() * 3),
                                        {t.size(), 3}));
  }
  if (vertex_positions) out.push_back(column<3>("Mesh3D.vertex_positions", std::span<const Vec3>(*vertex_positions)));
  if (vertex_normals) out.push_back(column<3>("Mesh3D.vertex_normals", std::span<const Vec3>(*vertex_normals)));
  if (vertex_colors) out.push_back(color_column("Mesh3D.vertex_colors", *vertex_colors));
}

void Points3D::append_to(std::vector<Component>& out) const {
  // Positions are pushed directly, so a cloud without points still sends its column and can
  // replace an earlier one with nothing to draw.
  out.push_back(column<3>("Points3D.positions", std::span<const Vec3>(positions)));
  put(out, "Points3D.colors", colors);
  put(out, "Points3D.radii", radii);
  put(out, "Points3D.labels", labels);
  put(out, "Points3D.show_labels", show_labels);
  put(out, "Points3D.flat_shading", flat_shading);
}

// Joins all strips into one point list and keeps their lengths beside it. Strips of 3 and 2 points
// give lengths [3, 2] and five points, the second strip starting at index 3. An empty strip keeps
// its place with length 0, so strip numbers do not shift.
void LineStrips3D::append_to(std::vector<Component>& out) const {
  std::vector<std::uint32_t> lengths;
  std::vector<Vec3> points;
  for (const auto& s : strips) {
    lengths.push_back(static_cast<std::uint32_t>(s.size()));
    points.insert(points.end(), s.begin(), s.end());
  }
  out.push_back(column<std::uint32_t>("LineStrips3D.strip_lengths", std::span<const std::uint32_t>(lengths)));
  out.push_back(column<3>("LineStrips3D.points", std::span<const Vec3>(points)));
  put(out, "LineStrips3D.colors", colors);
  put(out, "LineStrips3D.radii", radii);
}

void Boxes3D::append_to(std::vector<Component>& out) const {
  // Half sizes, not full edge lengths, are what goes out under this name.
  out.push_back(column<3>("Boxes3D.half_sizes", std::span<const Vec3>(half_sizes)));
  put(out, "Boxes3D.centers", centers);
  put(out, "Boxes3D.quaternions", quaternions);
  put(out, "Boxes3D.colors", colors);
  put(out, "Boxes3D.radii", radii);
  put(out, "Boxes3D.fill_mode", fill_mode);
  put(out, "Boxes3D.show_labels", show_labels);
}

void Cylinders3D::append_to(std::vector<Component>& out) const {
  // The lengths are sent even when empty; the other fields are dropped when empty or unset.
  out.push_back(column<float>("Cylinders3D.lengths", std::span<const float>(lengths)));
  put(out, "Cylinders3D.radii", radii);
  put(out, "Cylinders3D.centers", centers);
  put(out, "Cylinders3D.quaternions", quaternions);
  put(out, "Cylinders3D.colors", colors);
  put(out, "Cylinders3D.fill_mode", fill_mode);
}

void Tensor::append_to(std::vector<Component>& out) const {
  // The shape comes from the caller and its product must equal the number of floats: {2, 3} needs
  // 6. An empty shape is refused by check_component(), so a single value needs {1}.
  out.push_back(column<float>("Tensor.data", std::span<const float>(data), shape));
  out.push_back(text_column("Tensor.dimension_names", dimension_names));
}

void Image::append_to(std::vector<Component>& out) const {
  // Rows come first in the shape, then columns, then the four channel bytes. An image 3 wide and 2
  // high needs 2 * 3 * 4 = 24 bytes.
  out.push_back(column<std::uint8_t>("Image.rgba", std::span<const std::uint8_t>(rgba), {height, width, 4}));
  // False is expressed by leaving the component out.
  if (nearest_filter) out.push_back(bool_value("Image.nearest_filter", true));
}

void SeriesLines::append_to(std::vector<Component>& out) const {
  // Names are sent even when the list is empty, unlike colors and widths.
  out.push_back(text_column("SeriesLines.names", names));
  put(out, "SeriesLines.colors", colors);
  put(out, "SeriesLines.widths", widths);
}

// Values go out as doubles in one column, and an empty list still sends the component.
void Scalars::append_to(std::vector<Component>& out) const { out.push_back(column<double>("Scalars.values", std::span<const double>(values))); }

}  // namespace zarn::velna
