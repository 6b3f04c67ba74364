#pragma once
// The stored form of the glove's IMU mounting constants: a 3x3 matrix as a TOML array of nine numbers, row by row.

#include <toml++/toml.h>

#include <array>
#include <optional>

namespace zarn::sdk::params {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Nine integers or floats, row by row; anything else (no value, another length, a nested form, a text entry,
// a table) is none, and the caller takes its next source.
std::optional<Matrix3> imu_mount_matrix_from_value(const toml::node* value);
// Nine floats, row by row (an integral entry is still written as a float).
toml::array imu_mount_matrix_to_value(const Matrix3& m);

}  // namespace zarn::sdk::params
