#include "zarn/sdk/params/definitions.hpp"

#include <array>

namespace zarn::sdk {
namespace {

constexpr std::array<SdkParamDefinition, 20> kGloveParams{{
    {"visualization.waist_to_wrist_offset.position", kSchemaF64List,
     "user-defined waist-to-wrist position offset [x, y, z] in metres, in the waist frame"},
    {"visualization.waist_to_wrist_offset.rpy", kSchemaF64List,
     "user-defined waist-to-wrist rotation offset [roll, pitch, yaw] in degrees, in the waist frame"},
    {kHandModelPathKey, kSchemaString,
     "path of a user-supplied hand URDF file; when set, real-time IK uses it first; when unset, the hand model "
     "produced by the current SDK user's calibration is used, and without calibration the built-in default model"},
    {"imu_mount.thumb.r_dh_imu", kSchemaF64List,
     "IMU mounting: thumb bone frame <- thumb IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.thumb.r_rx_imu", kSchemaF64List,
     "IMU mounting: thumb EMF sensor frame <- thumb IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.index.r_dh_imu", kSchemaF64List,
     "IMU mounting: index bone frame <- index IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.index.r_rx_imu", kSchemaF64List,
     "IMU mounting: index EMF sensor frame <- index IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.middle.r_dh_imu", kSchemaF64List,
     "IMU mounting: middle bone frame <- middle IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.middle.r_rx_imu", kSchemaF64List,
     "IMU mounting: middle EMF sensor frame <- middle IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.ring.r_dh_imu", kSchemaF64List,
     "IMU mounting: ring bone frame <- ring IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.ring.r_rx_imu", kSchemaF64List,
     "IMU mounting: ring EMF sensor frame <- ring IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.pinky.r_dh_imu", kSchemaF64List,
     "IMU mounting: pinky bone frame <- pinky IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.pinky.r_rx_imu", kSchemaF64List,
     "IMU mounting: pinky EMF sensor frame <- pinky IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.palm.b_palm", kSchemaF64List,
     "IMU mounting: chain base <- palm IMU rotation, row-major 3x3 flattened to 9 values"},
    {"imu_mount.palm.b_palm_emf", kSchemaF64List,
     "IMU mounting: EMF transmitter frame <- palm IMU rotation (transmitter-anchored variant), row-major 3x3 "
     "flattened to 9 values"},
    {"imu_mount.palm.b_palm_planted", kSchemaF64List,
     "IMU mounting: EMF transmitter frame <- palm IMU rotation (planted-fingertips calibration), row-major 3x3 "
     "flattened to 9 values"},
    {"imu_mount.meta", kSchemaString,
     "IMU mounting calibration metadata (JSON: created, source, per-step quality); informational only"},
    {"calibration.tip_offsets", kSchemaF64List,
     "deprecated: EMF-sensor-to-fingertip offsets [dx, dy, dz] for 5 fingers, 15 floats; no longer consumed, the "
     "offsets are part of the calibrated URDF; calibration.hand_model_path gives the model in effect"},
    {kHandModelContentKey, kSchemaString,
     "text of the hand URDF model currently loaded, filled in by the IK handler for other applications to read"},
    {"algorithms.tactile_binary.sensitivity", kSchemaF64,
     "tactile_binary contact-detection sensitivity multiplier. Default 1.0; values above 1 are more sensitive "
     "(more contact), below 1 are less sensitive. The SDK clamps to [0.5, 3.0] and applies z_threshold / "
     "sensitivity."},
}};

}  // namespace

std::span<const SdkParamDefinition> glove_param_definitions() { return kGloveParams; }

std::optional<SdkParamDefinition> find_glove_param_definition(std::string_view key) {
  for (const auto& d : kGloveParams) {
    if (d.key == key) return d;
  }
  return std::nullopt;
}

}  // namespace zarn::sdk
