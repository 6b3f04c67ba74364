#include "zarn/sdk/execute/json_f32.hpp"

#include <cmath>
#include <cstdlib>

#include "zarn/core/json/text.hpp"

namespace zarn::sdk {

std::optional<double> json_f32(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // At most 9 significant digits: the nearest double prints them back as they are.
  return std::strtod(core::json::format_f32(value).c_str(), nullptr);
}

}  // namespace zarn::sdk
