// The model assets' error texts and the branch look-up's reply, read by the schema engine's record reader.
#include "zarn/core/schemas/codec_impl.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::core::schemas {

// Binds the JSON key "sha" to its member. Like the next specialization, it must be declared before
// anything instantiates the schema for its type, so both stand above the macros and the readers.
template <>
struct Schema<sdk::model_assets::RefObject> {
  using T = sdk::model_assets::RefObject;
  static constexpr TypeInfo info{.name = "RefObject", .module = "model_assets"};
  static constexpr auto fields = FieldList{schemas::field("sha", &T::sha)};
};

// Covers the outer level of a reply shaped like {"object": {"sha": "..."}}.
template <>
struct Schema<sdk::model_assets::Ref> {
  using T = sdk::model_assets::Ref;
  static constexpr TypeInfo info{.name = "Ref", .module = "model_assets"};
  static constexpr auto fields = FieldList{schemas::field("object", &T::object)};
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_INSTANTIATE(zarn::sdk::model_assets::RefObject)
ZARN_SCHEMA_INSTANTIATE(zarn::sdk::model_assets::Ref)

namespace zarn::sdk::model_assets {
namespace {

// Shared by both public readers. A parse failure is flattened to its text here, so callers do not
// handle the schema engine's error type.
template <class T>
std::expected<T, std::string> read_record(std::string_view body) {
  auto value = core::schemas::from_json_text<T>(body);
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

// std::visit needs a call that fits every alternative of ModelAssetError, so a new error kind
// needs an overload here for to_string to compile. FallbackAssetMissing with "glove" and "left"
// reads "fallback asset is missing for product glove side left".
struct Display {
  std::string operator()(const NoRuleMatched& e) const { return "no SN URDF rule matched serial number " + e.serial; }
  std::string operator()(const MultipleRulesMatched& e) const {
    return "multiple SN URDF rules matched serial number " + e.serial;
  }
  std::string operator()(const NoDefaultAddress& e) const {
    return "no default URDF address is available for rule " + e.rule + " and serial number " + e.serial;
  }
  std::string operator()(const PublicAssetUnavailable& e) const { return "public URDF asset is unavailable: " + e.detail; }
  std::string operator()(const InvalidUrdf& e) const { return "invalid URDF for " + e.path + ": " + e.detail; }
  std::string operator()(const InvalidMeshPath& e) const {
    return "invalid URDF mesh path " + e.mesh_ref + " relative to " + e.urdf_path;
  }
  std::string operator()(const FallbackAssetMissing& e) const {
    return "fallback asset is missing for product " + e.product + " side " + e.side;
  }
};

}  // namespace

// Display holds no state, so a temporary one serves for each call.
std::string to_string(const ModelAssetError& e) { return std::visit(Display{}, e); }

// Expects the whole reply; ref_object_deserialize_json below reads an object that has "sha" at its
// top level.
std::expected<Ref, std::string> ref_deserialize_json(std::string_view body) { return read_record<Ref>(body); }
std::expected<RefObject, std::string> ref_object_deserialize_json(std::string_view body) {
  return read_record<RefObject>(body);
}

}  // namespace zarn::sdk::model_assets
