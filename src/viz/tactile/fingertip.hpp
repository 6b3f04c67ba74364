#pragma once
// What the hand viewer reads of a fingertip's tactile metadata: the digest it was built from, the number of
// sensing points and where they sit on the fingertip. The decoder proper (format fields, payload reading)
// comes with the metadata read.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "viz/model/transform.hpp"

namespace zarn::cli::viz {

enum class PointForceUnit : std::uint8_t { Normalized = 0, Newton = 1 };

// The sensing points in the fingertip's own frame, and the sensor base in the tip sensor frame.
struct FingertipPlacement {
  Transform base = Transform::Identity();
  std::vector<Eigen::Vector3f> positions;
  std::vector<Eigen::Quaternionf> orientations;
};

struct FingertipDecoder {
  std::size_t point_count = 0;
  PointForceUnit point_unit = PointForceUnit::Newton;
  std::uint32_t digest = 0;
  FingertipPlacement placement;
};

// One decoded fingertip payload.
struct FingertipReading {
  std::vector<Eigen::Vector3f> forces;  // one per sensing point, in point order
  Eigen::Vector3f resultant = Eigen::Vector3f::Zero();  // the aggregate force, N
  std::optional<float> temperature;
  PointForceUnit point_unit = PointForceUnit::Newton;
  std::uint32_t digest = 0;  // of the metadata the frame was made with
  std::uint64_t timestamp_us = 0;  // the frame header's; 0 counts as none
  std::uint32_t seq = 0;
};

}  // namespace zarn::cli::viz
