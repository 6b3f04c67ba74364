// The path syntax checks.
#include "zarn/sdk/path_rules.hpp"

#include <string>

namespace zarn::sdk {
namespace {

// Looks at the first character and at emptiness only: '/sensor/gain' fails with the caller's
// reason, an empty path with one text shared by both path kinds, while 'sensor.gain' and
// 'sensor/gain' both pass. Separators further inside the path are not checked for either kind.
std::expected<void, SdkError> validate(std::string_view path, std::string_view leading_slash_reason) {
  if (path.starts_with('/')) {
    return std::unexpected(SdkError::invalid_path_format(std::string(path), std::string(leading_slash_reason)));
  }
  if (path.empty()) return std::unexpected(SdkError::invalid_path_format("", "path cannot be empty"));
  return {};
}

}  // namespace

std::expected<void, SdkError> validate_param_path(std::string_view path) {
  return validate(path,
                  "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead "
                  "of '/sensor/gain'.");
}

std::expected<void, SdkError> validate_topic_path(std::string_view path) {
  return validate(path,
                  "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
                  "'/sensor/tactile_matrix'.");
}

}  // namespace zarn::sdk
