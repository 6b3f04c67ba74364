#pragma once
// The model-asset service of production: the SDK's resolution by serial number and its built-in files, with
// online files through the front end's model-asset cache.

#include <memory>

#include "viz/model_loading/load.hpp"

namespace zarn::cli::viz {

std::shared_ptr<ModelAssetService> sdk_model_asset_service();

}  // namespace zarn::cli::viz
