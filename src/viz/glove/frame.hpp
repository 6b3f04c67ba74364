#pragma once
// One frame of the glove's six viewer streams, checked and ready to draw, or what went wrong with it.
// The glove source makes these; the glove frame logging draws the first six kinds.
//
//   GloveFrameItem item = convert_tactile_matrix(GLOVE_TACTILE, sn, sub.try_recv());
//   switch (store_glove_item(slots, GLOVE_TACTILE, std::move(item)).kind) { ... }

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/sdk/error.hpp"

namespace zarn::cli::viz {

// A transform as the device sent it: parent from child, rotation (x, y, z, w) not normalised.
struct GloveTransform {
  std::uint64_t timestamp_us = 0;
  std::string parent;
  std::string child;
  std::array<float, 4> rotation{0, 0, 0, 1};
  std::array<float, 3> translation{};
  friend bool operator==(const GloveTransform&, const GloveTransform&) = default;
};

inline constexpr std::size_t GLOVE_SKELETON_JOINTS = 21;
inline constexpr std::size_t GLOVE_CLOUD_POINTS = 526;
inline constexpr std::size_t GLOVE_MATRIX_ROWS = 24;
inline constexpr std::size_t GLOVE_MATRIX_COLUMNS = 31;
inline constexpr std::size_t GLOVE_MATRIX_VALUES = GLOVE_MATRIX_ROWS * GLOVE_MATRIX_COLUMNS;

struct GloveTransforms {
  std::vector<GloveTransform> transforms;
};
struct GloveStaticTransforms {
  std::vector<GloveTransform> transforms;
};
struct GloveEmfPoses {
  core::schemas::FrameHeader header;
  std::vector<core::schemas::EmfPose> poses;
};
struct GloveSkeleton {
  core::schemas::FrameHeader header;
  std::vector<core::schemas::SkeletonJoint> joints;  // exactly 21
};
struct GlovePoint {
  float x = 0, y = 0, z = 0, pressure = 0;
};
struct GlovePointCloud {
  core::schemas::FrameHeader header;  // frame id: the cloud's own
  std::vector<GlovePoint> points;     // exactly 526
};
struct GloveTactileMatrix {
  core::schemas::FrameHeader header;
  std::vector<float> values;  // exactly 744: 24 rows of 31
};
// Dropped; the stream goes on.
struct GloveRejectedFrame {
  Error error;
};
// The stream is over.
struct GloveStreamFailure {
  Error error;
};

using GloveFrameItem = std::variant<GloveTransforms, GloveStaticTransforms, GloveEmfPoses, GloveSkeleton, GlovePointCloud,
                                    GloveTactileMatrix, GloveRejectedFrame, GloveStreamFailure>;

// The six streams by index, in the order the glove source polls and logs them.
inline constexpr std::size_t GLOVE_STREAM_COUNT = 6;
inline constexpr std::size_t GLOVE_STATIC_TRANSFORMS = 0;
inline constexpr std::size_t GLOVE_TRANSFORMS = 1;
inline constexpr std::size_t GLOVE_EMF_POSES = 2;
inline constexpr std::size_t GLOVE_SKELETON = 3;
inline constexpr std::size_t GLOVE_POINT_CLOUD = 4;
inline constexpr std::size_t GLOVE_TACTILE = 5;
// Their names in messages, and their topics.
inline constexpr std::array<std::string_view, GLOVE_STREAM_COUNT> GLOVE_STREAM_NAMES{
    "static hand transforms", "hand transforms", "EMF poses", "hand skeleton", "tactile point cloud", "tactile data"};
inline constexpr std::array<std::string_view, GLOVE_STREAM_COUNT> GLOVE_STREAM_TOPICS{
    "tf_static", "tf", "emf_poses", "hand_skeleton", "tactile_point_cloud", "tactile"};

// The float32 code of the point-field datatypes.
inline constexpr std::uint8_t POINT_FIELD_FLOAT32 = 7;

// What a subscription's receive gives: a decoded frame, or the SDK's error.
template <class T>
using Received = std::expected<T, sdk::SdkError>;

// Each takes the stream's index and the source label (the glove's serial number) for its messages. A payload
// that did not decode, or a frame of the wrong shape, is a rejected frame; any other receive error ends the stream.
GloveFrameItem convert_static_transforms(std::size_t index, std::string_view source, Received<core::schemas::FrameTransforms> item);
GloveFrameItem convert_transforms(std::size_t index, std::string_view source, Received<core::schemas::FrameTransforms> item);
GloveFrameItem convert_emf_poses(std::size_t index, std::string_view source, Received<core::schemas::EmfPoseArray> item);
GloveFrameItem convert_hand_skeleton(std::size_t index, std::string_view source, Received<core::schemas::HandSkeleton> item);
GloveFrameItem convert_tactile_point_cloud(std::size_t index, std::string_view source, Received<core::schemas::PointCloud> item);
GloveFrameItem convert_tactile_matrix(std::size_t index, std::string_view source, Received<core::schemas::TactileFrame> item);

// At least one transform; per transform both ids set and different, finite numbers and a rotation of non-zero
// length. The list comes back in order, the rotation as sent.
std::expected<std::vector<GloveTransform>, Error> check_frame_transforms(std::span<const core::schemas::FrameTransform> transforms);
// The offset of the first field of that name: a float32 that fits inside one point record.
std::expected<std::uint32_t, Error> point_cloud_field_offset(std::span<const core::schemas::PointField> fields,
                                                             std::string_view name, std::uint32_t point_stride);
// A little-endian float32 of the record; the caller has checked that offset + 4 fits.
float read_f32_at(std::span<const std::uint8_t> record, std::size_t offset);

// The newest item of every stream, whether each stream still delivers, and whether anything changed since the
// last logging pass.
struct GloveSlots {
  std::array<std::optional<GloveFrameItem>, GLOVE_STREAM_COUNT> items;
  std::array<bool, GLOVE_STREAM_COUNT> active{true, true, true, true, true, true};
  bool new_data = false;

  bool any_active() const;
};

enum class GloveStoreKind : std::uint8_t { Stored, Rejected, Failed };
struct GloveStoreResult {
  GloveStoreKind kind = GloveStoreKind::Stored;
  std::optional<Error> error;  // Rejected and Failed
};

// A data item replaces the stream's slot and sets the new-data flag; a rejected frame leaves the slot alone; a
// stream failure clears the stream's active flag.
GloveStoreResult store_glove_item(GloveSlots& slots, std::size_t index, GloveFrameItem item);

}  // namespace zarn::cli::viz
