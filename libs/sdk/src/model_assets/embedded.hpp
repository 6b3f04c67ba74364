#pragma once
// The built-in model files, compiled into the library by the build (cmake/embed.cmake).

#include <cstddef>
#include <string_view>

namespace zarn::sdk::model_assets {

struct EmbeddedFile {
  std::string_view key;  // the asset path, for example "assets/viz/glove/urdf/left.urdf"
  std::string_view bytes;
};
extern const EmbeddedFile kBuiltinAssets[];
extern const std::size_t kBuiltinAssets_size;

}  // namespace zarn::sdk::model_assets
