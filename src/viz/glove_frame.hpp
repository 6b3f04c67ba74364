#pragma once
// One frame of the glove's six viewer streams, checked and ready to draw, or what went wrong with it.
// The glove source makes these; the glove frame logging draws the first six kinds.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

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

}  // namespace zarn::cli::viz
