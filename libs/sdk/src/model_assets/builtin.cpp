// The built-in glove and ZH2 models, the fallback when the repository cannot be read.
#include <algorithm>
#include <span>

#include "model_assets/embedded.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::sdk::model_assets {
namespace {

// The array's size is not visible in its extern declaration, so the length comes from the separate
// size constant.
std::span<const EmbeddedFile> builtin_files() { return {kBuiltinAssets, kBuiltinAssets_size}; }

}  // namespace

// A linear search for the exact key. The result views the built-in table, so nothing is copied; a
// file with no bytes is still found and differs from nullopt.
std::optional<std::string_view> embedded_asset(std::string_view path) {
  for (const EmbeddedFile& file : builtin_files()) {
    if (file.key == path) return file.bytes;
  }
  return std::nullopt;
}

// Sorted by byte value, so the result does not depend on the table's order.
std::vector<std::string_view> embedded_asset_paths() {
  std::vector<std::string_view> out;
  for (const EmbeddedFile& file : builtin_files()) out.push_back(file.key);
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts four pairs only: glove or hand2 with left or right. "glove" and "left" give
// "assets/viz/glove/urdf/left.urdf" with a copy of its text.
std::expected<std::pair<std::string, std::string>, ModelAssetError> fallback_urdf_asset(std::string_view product,
                                                                                       std::string_view side) {
  const bool known = (product == "glove" || product == "hand2") && (side == "left" || side == "right");
  if (!known) return std::unexpected(FallbackAssetMissing{std::string(product), std::string(side)});
  std::string path = "assets/viz/" + std::string(product) + "/urdf/" + std::string(side) + ".urdf";
  const auto bytes = embedded_asset(path);
  // A known pair whose file is not built in gets the same error as an unknown pair.
  if (!bytes) return std::unexpected(FallbackAssetMissing{std::string(product), std::string(side)});
  if (!core::is_utf8(*bytes)) return std::unexpected(InvalidUrdf{path, "invalid UTF-8"});
  return std::pair{std::move(path), std::string(*bytes)};
}

}  // namespace zarn::sdk::model_assets
