// g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "viz/model_loading/sdk_service.hpp"

#include "infra/model_assets.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::cli::viz {
namespace {

namespace ma = sdk::model_assets;

// Only Left is tested for; any other value becomes Right.
ma::HandSide sdk_side(HandSide side) { return side == HandSide::Left ? ma::HandSide::Left : ma::HandSide::Right; }

// Converts the SDK's result, or its error as text, into the loader's form. All three ways of
// resolving a model end here, so their descriptors follow the same rules.
std::expected<ModelAssetDescriptor, Error> descriptor(std::expected<ma::ResolvedModelAsset, ma::ModelAssetError> r) {
  if (!r) return std::unexpected(Error(ma::to_string(r.error())));
  ModelAssetDescriptor d;
  // With a commit the name reads like "hand.urdf@abc123"; without one it is the path alone.
  d.model_id = r->source_commit ? r->urdf_path + "@" + *r->source_commit : r->urdf_path;
  d.urdf_path = r->urdf_path;
  d.mesh_paths = r->mesh_paths;
  d.mesh_refs.insert(r->mesh_refs.begin(), r->mesh_refs.end());
  // The missing commit is what marks a model as built in. The two fields therefore cannot
  // disagree, and fetch_model_file does not meet an online request without a commit from this
  // descriptor.
  d.embedded = !r->source_commit;
  d.source_commit = r->source_commit;
  // The service marks a model that came from a default address or from the built-in files: it is not the
  // device's own, and the Default source would give it again.
  d.standard = r->used_default;
  d.default_model = r->used_default;
  // Two separate tests, so that a side equal to neither leaves d.side empty, which the loader
  // reads as unknown.
  if (r->side == ma::HandSide::Left) d.side = HandSide::Left;
  if (r->side == ma::HandSide::Right) d.side = HandSide::Right;
  return d;
}

// Adapts the SDK's functions to the loader's interface. It has no fields, so calls share no state
// through the object, including downloads that run on the blocking pool.
class SdkModelAssetService final : public ModelAssetService {
 public:
  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> selected(std::string serial, std::uint8_t device_type,
                                                                       std::optional<HandSide> side) override {
    // Without a side the serial number alone decides, and device_type goes unused.
    if (!side) co_return descriptor(co_await ma::resolve_model_by_serial(std::move(serial)));
    co_return descriptor(co_await ma::resolve_model_for_device(std::move(serial), device_type, sdk_side(*side)));
  }

  // The rule's default address at the repository's head, or the rule's error.
  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> default_model(std::string serial,
                                                                            std::uint8_t device_type,
                                                                            HandSide side) override {
    auto selection = ma::select_model_for_device(serial, device_type, sdk_side(side), ma::compiled_sn_rules(),
                                                 ma::builtin_side_table());
    if (!selection) co_return std::unexpected(Error(ma::to_string(selection.error())));
    // A rule may match and still have no default address; that is reported with the rule and the
    // serial number.
    if (!selection->default_path) {
      co_return std::unexpected(Error(ma::to_string(ma::ModelAssetError(ma::NoDefaultAddress{selection->rule, selection->serial}))));
    }
    // The fetch blocks, so it runs on the pool, with its own copy of the path.
    auto fetched = co_await rt::spawn_blocking([path = *selection->default_path] { return ma::fetch_public_asset(path); }).join();
    if (!fetched) co_return std::unexpected(Error(fetched.error().to_string()).context("model asset look-up task failed"));
    if (!*fetched) co_return std::unexpected(Error(ma::to_string(fetched->error())));
    auto model = ma::collect_urdf_meshes(*selection->default_path, (*fetched)->second, (*fetched)->first, true);
    // Records the side that was asked for, so the descriptor carries a known side.
    if (model) model->side = sdk_side(side);
    co_return descriptor(std::move(model));
  }

  asio::awaitable<std::expected<ModelAssetDescriptor, Error>> fallback(std::uint8_t device_type,
                                                                       HandSide side) override {
    co_return descriptor(ma::load_builtin_model(device_type, sdk_side(side)));
  }

  std::optional<std::string_view> builtin(std::string_view path) override { return ma::embedded_asset(path); }

  std::expected<std::string, Error> download(const std::string& commit, const std::string& path, bool mesh) override {
    // The callback below turns this kind back into the mesh flag, so the two mappings must change
    // together; otherwise a URDF would be checked as STL.
    const auto kind = mesh ? infra::ModelAssetKind::Other : infra::ModelAssetKind::RobotDescription;
    return infra::fetch_model_asset(commit, path, kind,
                                    [](std::string_view name, infra::ModelAssetKind k, std::string_view bytes) {
                                      return validate_model_file(k == infra::ModelAssetKind::Other, bytes, name);
                                    });
  }
};

}  // namespace

std::shared_ptr<ModelAssetService> sdk_model_asset_service() { return std::make_shared<SdkModelAssetService>(); }

}  // namespace zarn::cli::viz
