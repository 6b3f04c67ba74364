/*
 * Fills fixed records once, in each frame's constructor, and turns them into messages on demand,
 * so a caller can time conversion and encoding apart from the setup. Each encode_into member
 * clears the caller's buffer and appends one encoded message after another, so the size it returns
 * is that of the whole frame. These methods are const, so one frame can be encoded repeatedly.
 */
#pragma once
// Viewer frames as the two viewers log them, for the viewer benchmarks: a ZH2 hand frame (a
// 20-row transform chunk and five fingertips of 72 taxel arrows, each a cylinder and a 34-vertex
// cone) and a glove frame (skeleton with its tensor, a 526-point cloud with its tensor, the
// 31 x 24 tactile image with its tensor). encode_into writes the frame's messages as the log
// calls do; log sends the same through a recording stream.

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/velna/format.hpp"
#include "zarn/velna/scene.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::velna::bench {

inline constexpr int kTaxels = 72;
inline constexpr int kConeVertices = 34;

inline Message data(std::string entity, std::vector<Component> components) {
  Message m;
  m.entity_path = std::move(entity);
  // 1.25 s in nanoseconds, the same value HandFrame::encode_into puts in its transform rows, so
  // that a frame's messages share one sensor time.
  m.times = {{"sensor_time", TimelineKind::Duration, 1'250'000'000}};
  m.components = std::move(components);
  m.sent_us = 1'765'000'000'000'000;
  return m;
}

// The fold runs left to right, so components stand in argument order; the finished list then goes
// to the overload above.
template <Record... R>
Message data(std::string entity, const R&... records) {
  std::vector<Component> out;
  (records.append_to(out), ...);
  return data(std::move(entity), std::move(out));
}

struct HandFrame {
  std::vector<TransformRow> joints;
  Transform3D tip{Vec3{0.01f, 0.02f, 0.03f}, Quat{0, 0, 0.38f, 0.92f}, Vec3{1, 1, 1}};
  Cylinders3D shafts;
  Mesh3D cones;

  HandFrame() {
    // Row j names link_j and link_(j+1), so the 20 rows form one chain from link_0 to link_20.
    for (int j = 0; j < 20; ++j) joints.push_back({{0.001f * j, 0.002f, 0.003f}, {0, 0, 0.1f, 0.99f}, "link_" + std::to_string(j), "link_" + std::to_string(j + 1)});
    for (int t = 0; t < kTaxels; ++t) {
      shafts.lengths.push_back(0.004f + 1e-5f * t);
      shafts.radii.push_back(0.00008f);
      shafts.centers.push_back({0.001f * t, 0.002f, 0.003f});
      shafts.quaternions.push_back({0, 0, 0, 1});
      shafts.colors.push_back({250, 204, 21, 255});
    }
    shafts.fill_mode = FillMode::Solid;
    // One mesh holds all the cones of a fingertip: 72 * 34 = 2448 vertices, with as many normals
    // and colors.
    cones.vertex_positions = std::vector<Vec3>(kTaxels * kConeVertices, Vec3{0.001f, 0.002f, 0.003f});
    cones.vertex_normals = std::vector<Vec3>(kTaxels * kConeVertices, Vec3{0, 0.7f, 0.7f});
    cones.vertex_colors = std::vector<Color>(kTaxels * kConeVertices, Color{34, 197, 94, 255});
  }

  std::size_t encode_into(std::vector<std::uint8_t>& out) const {
    out.clear();
    const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
    // One time per joint row: the 20 here has to match the constructor's loop, as does the 20 in
    // log.
    const Message chunk = chunk_message(
        transform_chunk("viz/hand/transforms", joints, TimeColumn{"sensor_time", TimelineKind::Duration, std::vector<std::int64_t>(20, 1'250'000'000)}));
    (void)zarn::velna::encode_into(chunk, out);
    // The five fingers reuse the same records under different paths, which with the chunk makes
    // six messages a frame.
    for (const char* f : fingers) (void)zarn::velna::encode_into(data(std::string("viz/hand/tactile/") + f, tip, shafts, cones), out);
    return out.size();
  }

  // The same messages through a stream, at sensor time t.
  bool log(RecordingStream& s, std::int64_t t) const {
    const char* fingers[] = {"thumb", "index", "middle", "ring", "pinky"};
    // Set before the fingertips are logged so that they carry t; the chunk brings its own times.
    // After the first failure, ok short-circuits the rest and nothing more is sent.
    bool ok = s.set_time_duration_ns("sensor_time", t).has_value();
    ok = ok && s.send_chunk(transform_chunk("viz/hand/transforms", joints,
                                            TimeColumn{"sensor_time", TimelineKind::Duration, std::vector<std::int64_t>(20, t)}))
                   .has_value();
    for (const char* f : fingers) ok = ok && s.log(std::string("viz/hand/tactile/") + f, tip, shafts, cones).has_value();
    return ok;
  }
};

struct GloveFrame {
  Points3D joints;
  LineStrips3D bones;
  Tensor skeleton{{21, 8}, {"joint", "x_y_z_qx_qy_qz_qw_confidence"}, std::vector<float>(21 * 8, 0.5f)};
  Points3D cloud;
  Tensor cloud_tensor{{526, 4}, {"point", "x_y_z_pressure"}, std::vector<float>(526 * 4, 0.25f)};
  // Four bytes a pixel, 31 * 24 * 4 = 2976. The image takes its width first, the matrix below its
  // rows first, over the same 744 cells.
  Image image{31, 24, std::vector<std::uint8_t>(31 * 24 * 4, 42), true};
  Tensor matrix{{24, 31}, {"row", "column"}, std::vector<float>(744, 0.1f)};

  GloveFrame() {
    for (int j = 0; j < 21; ++j) {
      joints.positions.push_back({0.01f * j, 0, 0});
      joints.colors.push_back({48, 18, 59, 255});
      joints.labels.push_back("joint_" + std::to_string(j));
      // Each strip runs from the origin to joint j, so strip 0 has no length.
      bones.strips.push_back({{0, 0, 0}, {0.01f * j, 0, 0}});
      bones.colors.push_back({48, 18, 59, 255});
    }
    joints.radii = {0.005f};
    joints.show_labels = false;
    for (int p = 0; p < 526; ++p) {
      cloud.positions.push_back({0.001f * p, 0.01f, 0.02f});
      cloud.colors.push_back({13, 8, 135, 255});
    }
    cloud.radii = {-3};
    cloud.flat_shading = true;
    cloud.show_labels = false;
  }

  std::size_t encode_into(std::vector<std::uint8_t>& out) const {
    out.clear();
    (void)zarn::velna::encode_into(data("world/waist/l_wrist/hand/skeleton", joints, bones, skeleton), out);
    (void)zarn::velna::encode_into(data("world/waist/l_wrist/hand/tactile", cloud, cloud_tensor), out);
    (void)zarn::velna::encode_into(data("tactile/display/raw", image, matrix), out);
    return out.size();
  }
};

}  // namespace zarn::velna::bench
