#pragma once
// Loading the viewer's device model: the model-asset service's sources tried in order (Selected, Default,
// Embedded), the chosen model's files fetched within the byte budget (meshes eight at a time), and the hand or
// glove parser at the end.
//
//   auto loaded = co_await load_viz_model(service, sn, device_type, side, VizModelKind::Hand, config);
//   // loaded->model holds a HandVizModel; loaded->standard asks for the standard-model warning

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/model/assets.hpp"
#include "viz/model/glove.hpp"
#include "viz/model/hand.hpp"
#include "zarn/runtime/asio.hpp"

namespace zarn::cli::viz {

// In trial order.
enum class ModelSource : std::uint8_t { Selected, Default, Embedded };
std::string_view display_name(ModelSource source);  // "Selected", "Default", "Embedded"
bool needs_known_side(ModelSource source);           // Default and Embedded

// A model as the service resolves it: which files, from where, and its marks.
struct ModelAssetDescriptor {
  std::string model_id = {};  // names the model in messages
  std::string urdf_path = {};
  std::vector<std::string> mesh_paths = {};  // in fetch order
  std::map<std::string, std::string, std::less<>> mesh_refs = {};  // filename as written -> mesh path
  bool embedded = false;                      // the SDK's built-in files; else online
  std::optional<std::string> source_commit = {};  // online files are pinned to it
  bool standard = false;       // not the device's own model: the caller warns
  bool default_model = false;  // the Default source would give nothing new
  std::optional<HandSide> side = {};  // none: unknown
};

// One file to fetch.
struct ModelFileRequest {
  std::string path = {};
  bool embedded = false;
  std::optional<std::string> source_commit = {};
  bool mesh = false;  // any file but the descriptor's URDF
};
ModelFileRequest model_file_request(const ModelAssetDescriptor& descriptor, std::string path);

// What loading needs of the model-asset service and of the download cache. Shared: a download already running
// when the load is abandoned finishes on the blocking pool and still uses it.
class ModelAssetService {
 public:
  virtual ~ModelAssetService() = default;
  // Without a side when it is unknown.
  virtual asio::awaitable<std::expected<ModelAssetDescriptor, Error>> selected(std::string serial,
                                                                               std::uint8_t device_type,
                                                                               std::optional<HandSide> side) = 0;
  virtual asio::awaitable<std::expected<ModelAssetDescriptor, Error>> default_model(std::string serial,
                                                                                    std::uint8_t device_type,
                                                                                    HandSide side) = 0;
  virtual asio::awaitable<std::expected<ModelAssetDescriptor, Error>> fallback(std::uint8_t device_type,
                                                                               HandSide side) = 0;
  // The SDK's built-in file at that path, or none.
  virtual std::optional<std::string_view> builtin(std::string_view path) = 0;
  // Blocking (runs on the blocking pool): the online file at that commit, checked with validate_model_file.
  virtual std::expected<std::string, Error> download(const std::string& commit, const std::string& path, bool mesh) = 0;
};

enum class VizModelKind : std::uint8_t { Hand, Glove };

struct LoadedVizModel {
  std::variant<HandVizModel, GloveVizModel> model;
  bool standard = false;
  std::optional<HandSide> side;  // the side in force: the caller's, or the one a descriptor supplied
};

asio::awaitable<std::expected<LoadedVizModel, Error>> load_viz_model(std::shared_ptr<ModelAssetService> service,
                                                                     std::string serial, std::uint8_t device_type,
                                                                     std::optional<HandSide> side,
                                                                     VizModelKind kind, VizConfig config);

asio::awaitable<std::expected<FetchedModelAssets, Error>> fetch_model_assets(std::shared_ptr<ModelAssetService> service,
                                                                             ModelAssetDescriptor descriptor,
                                                                             std::uint64_t budget);

using FetchedModelFile = std::pair<std::string, MeshBytes>;  // path, bytes
asio::awaitable<std::expected<FetchedModelFile, Error>> fetch_model_file(std::shared_ptr<ModelAssetService> service,
                                                                         ModelFileRequest request);

// A running total that is not below the budget fails.
std::expected<void, Error> check_model_asset_bytes(std::uint64_t total, std::uint64_t budget);
// The URDF and every fetched mesh together.
std::expected<void, Error> check_model_total_bytes(const FetchedModelAssets& assets, std::uint64_t budget);
// The download's check of an online file: a mesh is STL, anything else a UTF-8 URDF.
std::expected<void, Error> validate_model_file(bool mesh, std::string_view bytes, std::string_view name);

}  // namespace zarn::cli::viz
