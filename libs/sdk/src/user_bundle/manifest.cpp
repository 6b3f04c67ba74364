// The manifest records' codecs (compiled here once) and the manifest file's reader and writer.
#include "zarn/sdk/user_bundle/manifest.hpp"

#include <algorithm>

#include "zarn/core/schemas/codec_impl.hpp"

ZARN_SCHEMA_INSTANTIATE(zarn::sdk::BundleManifest)

namespace zarn::sdk {

namespace schemas = core::schemas;

std::string_view to_string(ComponentState state) {
  return schemas::Schema<ComponentState>::variants[static_cast<std::size_t>(state)].name;
}

std::string_view to_string(ComponentReason reason) {
  return schemas::Schema<ComponentReason>::variants[static_cast<std::size_t>(reason)].name;
}

std::string bundle_manifest_text(const BundleManifest& manifest) { return schemas::serialize_json(manifest, true); }

std::expected<std::vector<std::pair<std::string, ComponentFileMeta>>, std::string> ik_profiles(const IkMeta& ik) {
  if (!ik.profiles.is_object()) return std::unexpected("profiles: invalid type: expected a map");
  std::vector<std::pair<std::string, ComponentFileMeta>> out;
  for (const auto& [name, value] : ik.profiles.as_object()) {  // the object keeps its keys in ascending order
    auto meta = schemas::from_json_value<ComponentFileMeta>(value);
    if (!meta) return std::unexpected("profiles." + name + ": " + meta.error().to_string());
    out.emplace_back(name, std::move(*meta));
  }
  return out;
}

std::expected<BundleManifest, std::string> read_bundle_manifest(std::string_view text) {
  // The generic pass refuses a key given twice and deep nesting anywhere, unknown fields included, which the
  // record reader skips over without looking.
  if (auto whole = core::json::parse(text, {.unique_keys = true}); !whole) return std::unexpected(whole.error().to_string());
  auto manifest = schemas::from_json_text<BundleManifest>(text);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  for (const auto& device : manifest->devices) {
    if (!device.ik) continue;
    if (auto profiles = ik_profiles(*device.ik); !profiles) return std::unexpected(profiles.error());
  }
  return std::move(*manifest);
}

}  // namespace zarn::sdk
