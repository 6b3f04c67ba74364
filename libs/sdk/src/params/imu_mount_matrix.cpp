#include "params/imu_mount_matrix.hpp"

#include <toml++/toml.h>

namespace zarn::sdk::params {

std::optional<Matrix3> imu_mount_matrix_from_value(const toml::node* value) {
  const toml::array* entries = value != nullptr ? value->as_array() : nullptr;
  if (entries == nullptr || entries->size() != 9) return std::nullopt;
  Matrix3 m{};
  for (std::size_t i = 0; i < 9; ++i) {
    const toml::node& e = *entries->get(i);
    double v = 0;
    if (const auto* n = e.as_integer()) {
      v = static_cast<double>(n->get());
    } else if (const auto* f = e.as_floating_point()) {
      v = f->get();
    } else {
      return std::nullopt;
    }
    m[i / 3][i % 3] = v;
  }
  return m;
}

toml::array imu_mount_matrix_to_value(const Matrix3& m) {
  toml::array out;
  for (const auto& row : m) {
    for (const double v : row) out.push_back(v);
  }
  return out;
}

}  // namespace zarn::sdk::params
