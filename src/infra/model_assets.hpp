#pragma once
// Files of the robot-description repository (hand and glove descriptions and meshes) by commit and relative
// path, kept under ~/.zarn/assets/<commit>/<path> and held to the visualiser's memory budget. The cache never
// holds a file that failed its check.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace zarn::cli::infra {

enum class ModelAssetKind : std::uint8_t { RobotDescription, Other };

// The visualiser's default history budget (8388608 bytes) less 1048576: an asset at or above it is refused.
inline constexpr std::uint64_t kModelAssetBudget = 7'340'032;

// The check of an asset's bytes: the viewer's model loader rules for its kind. `path` is the relative path.
using ModelAssetCheck = std::function<std::expected<void, Error>(std::string_view path, ModelAssetKind kind,
                                                                  std::string_view bytes)>;
// A description must be UTF-8 and read as a URDF; any other asset must not be empty.
std::expected<void, Error> default_model_asset_check(std::string_view path, ModelAssetKind kind,
                                                     std::string_view bytes);

// The asset's bytes, from the cache or downloaded from the raw-content host (ZARN_RAW_URL) and then cached.
std::expected<std::string, Error> fetch_model_asset(std::string_view commit, std::string_view path,
                                                    ModelAssetKind kind,
                                                    const ModelAssetCheck& check = default_model_asset_check);

}  // namespace zarn::cli::infra
