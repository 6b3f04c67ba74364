/*
 * Turns the hand model's matrices, taxel layouts and force vectors into velna drawing data.
 * Matrices pass through decompose_transform, whose parts become either a full transform or rows of
 * a frame chunk. Arrows go from ArrowSpec through build_arrow_geometry into parallel arrays, which
 * arrow_cylinders and arrow_cone_mesh then put into drawable objects. The vertex order written by
 * append_cone must match the one cone_triangle_indices counts on, because the mesh is built
 * without indices. Apart from the constant ROOT_FLIP, the functions share no state and work
 * through their arguments and results.
 */
#include "viz/scene.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace zarn::cli::viz {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // single-precision machine epsilon

velna::Vec3 vec(const Eigen::Vector3f& v) { return to_vec3(v); }
velna::Quat quat(const Eigen::Quaternionf& q) { return {q.x(), q.y(), q.z(), q.w()}; }

// Filled column by column, so m.col(1) is the image of +y: (0, 1, 0) goes to (0, -1, s). The
// cosine is written as exactly -1 while the tiny sine stays in.
Transform root_flip() {
  const float s = std::sin(std::numbers::pi_v<float>);  // -8.742278e-8 in single precision
  Transform m;
  m.col(0) << 1, 0, 0, 0;
  m.col(1) << 0, -1, s, 0;
  m.col(2) << 0, -s, -1, 0;
  m.col(3) << 0, 0, 0, 1;
  return m;
}

// The shortest rotation taking +z to the direction `to`, as Eigen's FromTwoVectors computes it, whose opposite case
// instantiates a 2x3 singular value decomposition (more than ten seconds of compiling this unit): here that
// case turns about the axis nearest +x that is perpendicular to `to`.
Eigen::Quaternionf rotation_from_z(const Eigen::Vector3f& to) {
  const Eigen::Vector3f d = to.normalized();
  const float c = d.z();
  // Close to -z the general formula below would divide by an s near 0. For d = (0, 0, -1) the axis
  // is +x and w2 is 0, which gives a half turn about x. Projecting +x off d works here because d.x
  // is itself close to 0.
  if (c < -1 + Eigen::NumTraits<float>::dummy_precision()) {
    Eigen::Vector3f axis = Eigen::Vector3f::UnitX() - d * d.x();
    axis.normalize();
    // Rounding can leave c slightly below -1; without the max, w2 would turn negative and its
    // square root NaN.
    const float w2 = (1 + std::max(c, -1.0f)) * 0.5f;
    const Eigen::Vector3f v = axis * std::sqrt(1 - w2);
    return Eigen::Quaternionf(std::sqrt(w2), v.x(), v.y(), v.z());
  }
  const Eigen::Vector3f axis = Eigen::Vector3f::UnitZ().cross(d);
  // With theta the angle between +z and d, s is 2 cos(theta / 2) and the cross product has length
  // sin(theta). Dividing by s therefore leaves sin(theta / 2), and s / 2 is the matching w. For d
  // = +x, s is 1.414 and both w and y come out as 0.707.
  const float s = std::sqrt((1 + c) * 2);
  const Eigen::Vector3f v = axis * (1 / s);
  return Eigen::Quaternionf(s * 0.5f, v.x(), v.y(), v.z());
}

}  // namespace

// Computed at run time during static initialisation, so a static initialiser in another unit can't
// rely on it being filled yet.
const Transform ROOT_FLIP = root_flip();

std::expected<void, Error> logged(const velna::Result<void>& r) {
  if (!r) return std::unexpected(Error(r.error().message()));
  return {};
}

velna::Vec3 to_vec3(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

TransformParts decompose_transform(const Transform& m) {
  TransformParts p;
  p.translation = m.block<3, 1>(0, 3);
  const Eigen::Matrix3f b = m.topLeftCorner<3, 3>();
  const float det = b.determinant();
  // A quaternion can't express a mirror, so a negative determinant moves into the x scale. For
  // diag(-1, 1, 1) the scale is (-1, 1, 1), and dividing column 0 by -1 leaves the identity. A NaN
  // determinant stays visible as a NaN scale instead of counting as positive.
  const float sign = std::isnan(det) ? std::numeric_limits<float>::quiet_NaN() : (det < 0 ? -1.0f : 1.0f);
  p.scale = {b.col(0).norm() * sign, b.col(1).norm(), b.col(2).norm()};
  Eigen::Matrix3f r;
  // Needs three columns of non-zero length: a zero column divides 0 by 0 and makes the rotation
  // NaN.
  for (int c = 0; c < 3; ++c) r.col(c) = b.col(c) / p.scale[c];
  // c(a, b): row b of column a.
  auto c = [&](int a, int row) { return r(row, a); };
  float x, y, z, w;
  // The branches are chosen so that s is 1 plus terms that are not negative, which keeps the
  // square root and the division well conditioned. The identity takes the last one: t = 2, s = 4,
  // h = 0.25, so w = 1 and x, y, z are 0.
  if (c(2, 2) <= 0) {
    const float d = c(1, 1) - c(0, 0);
    if (d <= 0) {
      const float s = 1 - c(2, 2) - d, h = 0.5f / std::sqrt(s);
      x = s * h, y = (c(0, 1) + c(1, 0)) * h, z = (c(0, 2) + c(2, 0)) * h, w = (c(1, 2) - c(2, 1)) * h;
    } else {
      const float s = 1 - c(2, 2) + d, h = 0.5f / std::sqrt(s);
      x = (c(0, 1) + c(1, 0)) * h, y = s * h, z = (c(1, 2) + c(2, 1)) * h, w = (c(2, 0) - c(0, 2)) * h;
    }
  } else {
    const float t = c(1, 1) + c(0, 0);
    if (t <= 0) {
      const float s = 1 + c(2, 2) - t, h = 0.5f / std::sqrt(s);
      x = (c(0, 2) + c(2, 0)) * h, y = (c(1, 2) + c(2, 1)) * h, z = s * h, w = (c(0, 1) - c(1, 0)) * h;
    } else {
      const float s = 1 + c(2, 2) + t, h = 0.5f / std::sqrt(s);
      x = (c(1, 2) - c(2, 1)) * h, y = (c(2, 0) - c(0, 2)) * h, z = (c(0, 1) - c(1, 0)) * h, w = s * h;
    }
  }
  p.rotation = Eigen::Quaternionf(w, x, y, z);
  return p;
}

// Keeps the scale, including the negative x of a mirrored matrix, where log_transform_chunk drops
// it.
velna::Transform3D transform_from_matrix(const Transform& m) {
  const auto p = decompose_transform(m);
  return velna::Transform3D{vec(p.translation), quat(p.rotation), vec(p.scale)};
}

std::expected<void, Error> log_transform_chunk(velna::RecordingStream& stream, std::string_view entity_path,
                                               std::span<const NamedTransform> transforms, bool timed, std::int64_t time_ns) {
  std::vector<velna::TransformRow> rows;
  rows.reserve(transforms.size());
  for (const auto& t : transforms) {
    const auto p = decompose_transform(t.transform);  // the scale is dropped
    rows.push_back({vec(p.translation), quat(p.rotation), t.parent, t.child});
  }
  std::optional<velna::TimeColumn> time;
  // One entry per row, with time_ns repeated, so the whole batch carries the same instant.
  if (timed) time = velna::TimeColumn{"sensor_time", velna::TimelineKind::Duration, std::vector<std::int64_t>(rows.size(), time_ns)};
  return logged(stream.send_chunk(velna::transform_chunk(std::string(entity_path), rows, std::move(time))));
}

std::expected<Transform, Error> fingertip_transform(const HandVizModel& model, std::size_t finger, const FingertipDecoder& decoder) {
  auto tip = tip_sensor_transform(model, finger);
  if (!tip) return std::unexpected(std::move(tip).error());
  // Read from right to left: decoder.base takes a point from the fingertip's frame to the tip
  // sensor frame, the model's transform takes it to the root link, and the flip to "viz/hand". The
  // order can't be changed, since matrix products don't commute.
  return Transform(ROOT_FLIP * *tip * decoder.base);
}

std::vector<Eigen::Vector3f> taxel_positions(const FingertipDecoder& decoder) {
  std::vector<Eigen::Vector3f> out;
  out.reserve(decoder.points.size());
  for (const auto& p : decoder.points) out.push_back(p.position);
  return out;
}

Eigen::Vector3f taxel_anchor(const FingertipDecoder& decoder) {
  const auto p = taxel_positions(decoder);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float cx = nan, cy = nan;
  // The centre is that of the x-y bounding box, not the mean, so a denser side doesn't pull it.
  // Without taxels it stays NaN, and the final division of 0 by 0 returns a NaN vector.
  if (!p.empty()) {
    float x0 = std::numeric_limits<float>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const auto& q : p) x0 = std::min(x0, q.x()), x1 = std::max(x1, q.x()), y0 = std::min(y0, q.y()), y1 = std::max(y1, q.y());
    cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  }
  auto dist = [&](const Eigen::Vector3f& q) { return (q.x() - cx) * (q.x() - cx) + (q.y() - cy) * (q.y() - cy); };
  float d = std::numeric_limits<float>::infinity();
  for (const auto& q : p) {
    const float e = dist(q);
    if (!std::isnan(e)) d = std::min(d, e);
  }
  // d is a squared distance. The relative tolerance lets taxels tied up to rounding count
  // together, and the epsilon floor covers a taxel exactly at the centre, where d is 0. For four
  // taxels at (+-1, +-1) the distances are 2, so the four are averaged to the middle.
  const float tolerance = std::max(d * 1e-4f, kEpsilon);
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  std::size_t n = 0;
  for (const auto& q : p) {
    if (dist(q) <= d + tolerance) sum += q, ++n;
  }
  return sum / static_cast<float>(n);
}

// Middle of the bounding box: x values 0, 0 and 3 give 1.5, not the mean 1. An empty span yields
// NaN, from infinity minus infinity.
Eigen::Vector3f points_center(std::span<const Eigen::Vector3f> points) {
  Eigen::Vector3f lo = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity()), hi = -lo;
  for (const auto& p : points) lo = lo.cwiseMin(p), hi = hi.cwiseMax(p);
  return (lo + hi) / 2;
}

// Widths of the points' projections on u and v; they are lengths in the points' unit when u and v
// are unit vectors. An empty span gives minus infinity.
std::array<float, 2> points_extent(std::span<const Eigen::Vector3f> points, const Eigen::Vector3f& u, const Eigen::Vector3f& v) {
  const float inf = std::numeric_limits<float>::infinity();
  float u0 = inf, u1 = -inf, v0 = inf, v1 = -inf;
  for (const auto& p : points) {
    const float a = p.dot(u), b = p.dot(v);
    u0 = std::min(u0, a), u1 = std::max(u1, a), v0 = std::min(v0, b), v1 = std::max(v1, b);
  }
  return {u1 - u0, v1 - v0};
}

velna::Color force_color(const VizConfig& config, float magnitude, float full_scale) {
  const float t = std::clamp(magnitude / full_scale, 0.0f, 1.0f);
  const auto& stops = config.force_color_stops;
  const velna::Color a = t < 0.5f ? stops[0] : stops[1];
  const velna::Color b = t < 0.5f ? stops[1] : stops[2];
  // Rescales the chosen half to 0..1. A quarter of full scale gives s = 0.5, midway between the
  // first two stops; exactly half gives s = 0 on the second pair, which is the middle stop, so the
  // halves join without a jump.
  const float s = t < 0.5f ? 2 * t : 2 * (t - 0.5f);
  auto mix = [s](std::uint8_t x, std::uint8_t y) {
    const float v = std::round(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * s);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

void append_cone(ArrowGeometry& g, const Eigen::Vector3f& base, const Eigen::Vector3f& apex, const Eigen::Vector3f& d,
                 velna::Color color, float radius) {
  // An orthonormal pair perpendicular to d without a branch on d's direction; the sign comes from z's sign
  // bit, so -0 takes the negative side.
  const float s = std::signbit(d.z()) ? -1.0f : 1.0f;
  // s has the sign of d.z, so the sum's magnitude is at least 1 and the division can't blow up.
  // For d = (0, 0, 1), t1 is +x and t2 is +y.
  const float a = -1.0f / (s + d.z());
  const float b = d.x() * d.y() * a;
  const Eigen::Vector3f t1(1 + s * d.x() * d.x() * a, s * b, -s * d.x());
  const Eigen::Vector3f t2(b, s + d.y() * d.y() * a, -d.y());
  const float height = (apex - base).norm();
  auto ring = [&](std::size_t i) {
    const float angle = static_cast<float>(i) * 6.2831855f * 0.0625f;
    return Eigen::Vector3f(std::cos(angle) * t1 + std::sin(angle) * t2);
  };
  auto push = [&](const Eigen::Vector3f& p, const Eigen::Vector3f& n) {
    g.cone_positions.push_back(vec(p));
    g.cone_normals.push_back(vec(n));
    g.cone_colors.push_back(color);
  };
  for (std::size_t i = 0; i < CONE_SEGMENTS; ++i) {
    const Eigen::Vector3f q = ring(i);
    // Perpendicular to the slope: the line from rim to apex is height * d - radius * q, and its
    // dot product with n is 0. A zero arrow has no height and no radius, so n is zero and must not
    // be normalised.
    const Eigen::Vector3f n = height * q + radius * d;
    const float len = n.norm();
    push(base + radius * q, std::isfinite(len) && len > 0 ? Eigen::Vector3f(n / len) : Eigen::Vector3f::Zero());
  }
  push(apex, d);
  // The rim is written a second time because the base needs normals along -d, while the side
  // ring's point outwards.
  for (std::size_t i = 0; i < CONE_SEGMENTS; ++i) push(base + radius * ring(i), -d);
  push(base, -d);
}

ArrowGeometry build_arrow_geometry(std::span<const ArrowSpec> arrows, float shaft_radius, float cone_radius, float max_cone_length) {
  ArrowGeometry g;
  for (const auto& a : arrows) {
    const float length = a.vector.norm();
    Eigen::Vector3f dir(0, 0, 1);
    float shaft_length = length, shaft_r = 0, cone_r = 0;
    // An arrow too short to have a direction still gets its entries and 34 vertices, with zero
    // radii, so later arrows keep their place in the static index list.
    if (length > kEpsilon) {
      dir = a.vector / length;
      // The cap leaves a shaft on short arrows. With a maximum of 1, length 4 splits into shaft 3
      // and cone 1, and length 1 into 0.25 and 0.75.
      const float cone_length = std::min(max_cone_length, 0.75f * length);
      shaft_length = length - cone_length;
      shaft_r = shaft_radius;
      cone_r = cone_radius;
    }
    g.shaft_lengths.push_back(shaft_length);
    g.shaft_radii.push_back(shaft_r);
    g.shaft_centers.push_back(vec(a.origin + dir * shaft_length / 2));
    g.shaft_rotations.push_back(quat(rotation_from_z(dir)));
    g.shaft_colors.push_back(a.color);
    append_cone(g, a.origin + dir * shaft_length, a.origin + a.vector, dir, a.color, cone_r);
  }
  return g;
}

std::vector<std::array<std::uint32_t, 3>> cone_triangle_indices(std::size_t cones) {
  std::vector<std::array<std::uint32_t, 3>> out;
  out.reserve(cones * 2 * CONE_SEGMENTS);
  for (std::size_t k = 0; k < cones; ++k) {
    const auto first = static_cast<std::uint32_t>(CONE_VERTICES * k);
    for (std::uint32_t i = 0; i < CONE_SEGMENTS; ++i) {
      // Wraps 15 to 0 to close the ring. The literals 16, 17 and 33 are the apex, the start of the
      // base rim and the base centre, and hold for 16 segments. Cone 1, segment 0 gives (34, 35,
      // 50) and (67, 52, 51); the base runs the other way round so that it faces away from the
      // apex.
      const std::uint32_t j = (i + 1) % CONE_SEGMENTS;
      out.push_back({first + i, first + j, first + 16});
      out.push_back({first + 33, first + 17 + j, first + 17 + i});
    }
  }
  return out;
}

velna::Cylinders3D arrow_cylinders(const ArrowGeometry& g) {
  return velna::Cylinders3D{g.shaft_lengths, g.shaft_radii, g.shaft_centers, g.shaft_rotations, g.shaft_colors, velna::FillMode::Solid};
}

velna::Mesh3D arrow_cone_mesh(const ArrowGeometry& g) {
  velna::Mesh3D m;
  m.vertex_positions = g.cone_positions;
  m.vertex_normals = g.cone_normals;
  m.vertex_colors = g.cone_colors;
  return m;
}

std::string fingertip_entity_path(std::size_t finger) { return "viz/hand/tactile/" + std::string(FINGER_NAMES.at(finger)); }

std::string panel_resultant_path(std::string_view path) { return std::string(path) + "/panel_resultant"; }

}  // namespace zarn::cli::viz
