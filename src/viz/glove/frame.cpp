// The glove frames' checks and conversions for the viewer, and the per-stream slots of the newest items.

#include "viz/glove/frame.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zarn::cli::viz {
namespace {

using namespace core::schemas;

// FLT_EPSILON: a rotation this short carries no direction.
constexpr float kMinRotationLengthSquared = 1.1920929e-7f;

// A receive error: a payload that did not decode drops that frame only; anything else ends the stream.
GloveFrameItem receive_failure(std::size_t index, std::string_view source, const sdk::SdkError& e) {
  Error error = Error(e.to_string()).context(fmt::format("{} stream failed for {}", GLOVE_STREAM_NAMES[index], source));
  if (e.kind == sdk::SdkErrorKind::DeserializeError) return GloveRejectedFrame{std::move(error)};
  return GloveStreamFailure{std::move(error)};
}

// Adds an outer message naming the stream and the glove, so the shape checks below need only say
// what is wrong with the frame itself.
GloveFrameItem rejected_shape(std::size_t index, std::string_view source, Error error) {
  return GloveRejectedFrame{std::move(error).context(fmt::format("invalid {} frame from {}", GLOVE_STREAM_NAMES[index], source))};
}

// The receive rule, then the stream's own check and conversion.
template <class T, class F>
GloveFrameItem convert(std::size_t index, std::string_view source, Received<T> item, F&& shape) {
  // The shape step runs only on a decoded frame, so the lambdas passed in never see a receive
  // error. An error of their own becomes a rejected frame, which cannot end the stream.
  if (!item) return receive_failure(index, source, item.error());
  std::expected<GloveFrameItem, Error> out = shape(std::move(*item));
  if (!out) return rejected_shape(index, source, std::move(out.error()));
  return std::move(*out);
}

// One NaN or infinity is enough to give false; an empty span gives true.
bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// All or nothing: the first bad transform discards the whole list, and its zero-based index goes
// into the message.
std::expected<std::vector<GloveTransform>, Error> check_frame_transforms(std::span<const FrameTransform> transforms) {
  if (transforms.empty()) return std::unexpected(Error("invalid frame transforms: expected at least one transform"));
  std::vector<GloveTransform> out;
  out.reserve(transforms.size());
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const FrameTransform& t = transforms[i];
    auto fail = [i](std::string_view what) {
      return std::unexpected(Error(fmt::format("invalid frame transform {}: {}", i, what)));
    };
    if (t.parent_frame_id.empty()) return fail("parent frame id is empty");
    if (t.child_frame_id.empty()) return fail("child frame id is empty");
    if (t.parent_frame_id == t.child_frame_id) {
      return fail(fmt::format("parent and child refer to the same frame '{}'", t.parent_frame_id));
    }
    const std::array<float, 4> q{t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
    // The length test below cannot stand in for these finite checks: a NaN component makes the
    // squared length NaN, and NaN <= limit is false, so the transform would pass.
    if (!all_finite(t.translation)) return fail("non-finite translation");
    if (!all_finite(q)) return fail("non-finite rotation");
    // The limit applies to the squared length, which saves a square root. A rotation of (0, 0, 0,
    // 0.0003) has 9e-8 and is refused; (0, 0, 0, 0.001) has 1e-6 and passes.
    if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] <= kMinRotationLengthSquared) {
      return fail("zero-length rotation");
    }
    out.push_back({t.timestamp_us, t.parent_frame_id, t.child_frame_id, q, t.translation});
  }
  return out;
}

std::expected<std::uint32_t, Error> point_cloud_field_offset(std::span<const PointField> fields, std::string_view name,
                                                             std::uint32_t point_stride) {
  // With duplicate names the first field wins, and only that one is checked: a later field of the
  // same name does not make up for a first one of the wrong type.
  const auto it = std::ranges::find_if(fields, [&](const PointField& f) { return f.name == name; });
  if (it == fields.end()) return std::unexpected(Error(fmt::format("invalid tactile point cloud: missing '{}' field", name)));
  if (it->type != POINT_FIELD_FLOAT32) {
    return std::unexpected(Error(fmt::format("invalid tactile point cloud field '{}': expected float32 type {}, got {}", name,
                                             POINT_FIELD_FLOAT32, it->type)));
  }
  // The sum is taken in 64 bits because an offset near the 32-bit limit would wrap to a small
  // number and pass. With a stride of 16, offset 12 ends exactly at 16 and fits, while 13 ends at
  // 17 and is refused.
  if (std::uint64_t{it->offset} + 4 > point_stride) {
    return std::unexpected(
        Error(fmt::format("invalid tactile point cloud field '{}': offset {} exceeds stride {}", name, it->offset, point_stride)));
  }
  return it->offset;
}

float read_f32_at(std::span<const std::uint8_t> record, std::size_t offset) {
  // Building the value from single bytes gives the same result on any host byte order and needs no
  // alignment. The bytes 00 00 80 3F become 0x3F800000, which is 1.0f.
  const std::uint32_t bits = std::uint32_t{record[offset]} | std::uint32_t{record[offset + 1]} << 8 |
                             std::uint32_t{record[offset + 2]} << 16 | std::uint32_t{record[offset + 3]} << 24;
  return std::bit_cast<float>(bits);
}

GloveFrameItem convert_static_transforms(std::size_t index, std::string_view source, Received<FrameTransforms> item) {
  // The check is the one convert_transforms uses; only the result type differs, and
  // log_glove_frame chooses static, cached logging by that type.
  return convert(index, source, std::move(item), [](FrameTransforms f) -> std::expected<GloveFrameItem, Error> {
    auto checked = check_frame_transforms(f.transforms);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return GloveStaticTransforms{std::move(*checked)};
  });
}

GloveFrameItem convert_transforms(std::size_t index, std::string_view source, Received<FrameTransforms> item) {
  return convert(index, source, std::move(item), [](FrameTransforms f) -> std::expected<GloveFrameItem, Error> {
    auto checked = check_frame_transforms(f.transforms);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return GloveTransforms{std::move(*checked)};
  });
}

GloveFrameItem convert_emf_poses(std::size_t index, std::string_view source, Received<EmfPoseArray> item) {
  // No shape rule applies here: any number of poses, zero included, is passed on, and the frame id
  // is not tested until the poses are drawn.
  return convert(index, source, std::move(item), [](EmfPoseArray f) -> std::expected<GloveFrameItem, Error> {
    return GloveEmfPoses{std::move(f.header), std::move(f.poses)};
  });
}

GloveFrameItem convert_hand_skeleton(std::size_t index, std::string_view source, Received<HandSkeleton> item) {
  return convert(index, source, std::move(item), [](HandSkeleton f) -> std::expected<GloveFrameItem, Error> {
    if (f.joints.size() != GLOVE_SKELETON_JOINTS) {
      return std::unexpected(
          Error(fmt::format("invalid hand skeleton: expected {} joints, got {}", GLOVE_SKELETON_JOINTS, f.joints.size())));
    }
    return GloveSkeleton{std::move(f.header), std::move(f.joints)};
  });
}

GloveFrameItem convert_tactile_matrix(std::size_t index, std::string_view source, Received<TactileFrame> item) {
  return convert(index, source, std::move(item), [](TactileFrame f) -> std::expected<GloveFrameItem, Error> {
    // Only the count is checked, 24 x 31 = 744. The values pass unchanged, so -1 and NaN reach
    // tactile_matrix_image, which gives each its own colour.
    if (f.data.size() != GLOVE_MATRIX_VALUES) {
      return std::unexpected(Error(fmt::format("invalid tactile matrix: expected {} values ({}x{}), got {}", GLOVE_MATRIX_VALUES,
                                               GLOVE_MATRIX_ROWS, GLOVE_MATRIX_COLUMNS, f.data.size())));
    }
    return GloveTactileMatrix{std::move(f.header), std::move(f.data)};
  });
}

GloveFrameItem convert_tactile_point_cloud(std::size_t index, std::string_view source, Received<PointCloud> item) {
  return convert(index, source, std::move(item), [](PointCloud f) -> std::expected<GloveFrameItem, Error> {
    GlovePointCloud out{std::move(f.header), {}};
    // A frame id on the cloud itself takes priority over the one in its header; an empty one
    // leaves the header's in place. The result later decides which wrist the points are drawn
    // under.
    if (!f.frame_id.empty()) out.header.frame_id = std::move(f.frame_id);
    const std::uint32_t stride = f.point_stride;
    // This has to come before the size test: with a zero stride an empty payload would match the
    // expected zero bytes, and the message below divides by the stride.
    if (stride == 0) return std::unexpected(Error("invalid tactile point cloud: point stride must be greater than zero"));
    // Widened to 64 bits so that a huge stride cannot wrap the product. At a stride of 16 the
    // payload must be 526 x 16 = 8416 bytes.
    const std::uint64_t expected_bytes = std::uint64_t{GLOVE_CLOUD_POINTS} * stride;
    if (f.data.size() != expected_bytes) {
      return std::unexpected(Error(fmt::format(
          "invalid tactile point cloud: expected {} points ({} bytes at stride {}), got {} points ({} bytes)", GLOVE_CLOUD_POINTS,
          expected_bytes, stride, f.data.size() / stride, f.data.size())));
    }
    // Every offset is checked against the stride once; the reads below then stay inside each record.
    std::array<std::uint32_t, 4> offset{};
    // The order sets the meaning of offset[0] to offset[3] in the loop below, so the two must
    // change together.
    constexpr std::array<std::string_view, 4> kFields{"x", "y", "z", "pressure"};
    for (std::size_t k = 0; k < kFields.size(); ++k) {
      auto o = point_cloud_field_offset(f.fields, kFields[k], stride);
      if (!o) return std::unexpected(std::move(o.error()));
      offset[k] = *o;
    }
    out.points.reserve(GLOVE_CLOUD_POINTS);
    const std::span<const std::uint8_t> data(f.data);
    for (std::size_t n = 0; n < GLOVE_CLOUD_POINTS; ++n) {
      // The exact size test above keeps the last record, which starts at 525 x stride, inside the
      // data.
      const auto record = data.subspan(n * stride, stride);
      // Pressure is tested before position, so a point with both bad is reported for its pressure.
      // One bad point rejects the whole cloud.
      const float pressure = read_f32_at(record, offset[3]);
      if (!std::isfinite(pressure)) {
        return std::unexpected(Error(fmt::format("invalid tactile point cloud: point {} has non-finite pressure", n)));
      }
      const GlovePoint p{read_f32_at(record, offset[0]), read_f32_at(record, offset[1]), read_f32_at(record, offset[2]), pressure};
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
        return std::unexpected(Error(fmt::format("invalid tactile point cloud: point {} has non-finite position", n)));
      }
      out.points.push_back(p);
    }
    return out;
  });
}

bool GloveSlots::any_active() const {
  return std::ranges::any_of(active, [](bool a) { return a; });
}

GloveStoreResult store_glove_item(GloveSlots& slots, std::size_t index, GloveFrameItem item) {
  if (auto* r = std::get_if<GloveRejectedFrame>(&item)) return {GloveStoreKind::Rejected, std::move(r->error)};
  if (auto* f = std::get_if<GloveStreamFailure>(&item)) {
    // The slot keeps its last good item, and new_data is left as it was.
    slots.active[index] = false;
    return {GloveStoreKind::Failed, std::move(f->error)};
  }
  // An older item that has not been drawn yet is overwritten, so a slow viewer skips frames
  // instead of queueing them. The new_data flag is shared by all six streams and does not tell
  // which one changed.
  slots.items[index] = std::move(item);
  slots.new_data = true;
  return {GloveStoreKind::Stored, std::nullopt};
}

}  // namespace zarn::cli::viz
