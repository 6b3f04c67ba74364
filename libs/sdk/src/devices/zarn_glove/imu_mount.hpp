#pragma once
// The glove's IMU mountings (`ImuMountExtrinsics`): per finger the IMU's rotation in the distal segment and into the
// EMF receiver, for the palm its three mountings. Each is an SDK parameter "imu_mount.<key>" of the device, written
// by the IMU-mount calibration; a device never calibrated falls back to the built-in defaults of its hand side.

#include <array>
#include <optional>
#include <string_view>

#include "zarn/sdk/handedness.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk::glove {

inline constexpr std::string_view kImuMountTarget = "zarn_sdk::devices::zarn_glove::imu_mount";

// A 3×3 rotation, row by row.
using ImuMountMatrix = std::array<double, 9>;

// The matrix of "imu_mount.<key>" (a key such as "index.r_dh_imu" or "palm.b_palm_emf"): the stored value when it
// is a list of exactly nine numbers, else the built-in default of the side, else none. Each found value is logged
// with its source.
std::optional<ImuMountMatrix> imu_mount_param(const SdkParamStore& store, Handedness side, std::string_view key);

// The built-in default text (a TOML document) of a hand side.
std::string_view imu_mount_default_text(Handedness side);

}  // namespace zarn::sdk::glove
