#pragma once
// The latest tactile residual of each device (`latest_tactile_residual`): the published record with the
// normalised excess z of the same frame, which the binary contact detector takes. Stored by the tactile_residual
// task, removed when it ends. Process-wide.

#include <memory>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/tactile.hpp"

namespace zarn::sdk::glove {

struct TactileResidualEntry {
  core::schemas::TactileResidual record;
  std::vector<float> z;
};
using TactileResidualPtr = std::shared_ptr<const TactileResidualEntry>;

TactileResidualPtr latest_tactile_residual_get(std::string_view serial);
void latest_tactile_residual_set(std::string_view serial, TactileResidualPtr entry);
void latest_tactile_residual_remove(std::string_view serial);

}  // namespace zarn::sdk::glove
