#pragma once
// Device models: which URDF robot description (and which mesh files) draws a device, chosen by its serial number
// and read from the public robot-description repository at the head commit of its main branch, or from the
// built-in copies of the glove and ZH2 models when the repository cannot be reached.
//
//   auto model = co_await resolve_model_for_device(sn, device_type_code, HandSide::Left);
//   // model->urdf_path, model->mesh_paths at model->source_commit (none: built-in, see embedded_asset)

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/runtime/asio.hpp"

namespace zarn::sdk::model_assets {

// ---- errors ----

struct NoRuleMatched {
  std::string serial = {};
};
struct MultipleRulesMatched {
  std::string serial = {};
};
struct NoDefaultAddress {
  std::string rule = {};
  std::string serial = {};
};
struct PublicAssetUnavailable {
  std::string detail = {};
};
struct InvalidUrdf {
  std::string path = {};
  std::string detail = {};
};
struct InvalidMeshPath {
  std::string urdf_path = {};
  std::string mesh_ref = {};
};
struct FallbackAssetMissing {
  std::string product = {};
  std::string side = {};
};
using ModelAssetError = std::variant<NoRuleMatched, MultipleRulesMatched, NoDefaultAddress, PublicAssetUnavailable,
                                     InvalidUrdf, InvalidMeshPath, FallbackAssetMissing>;
std::string to_string(const ModelAssetError& e);

// ---- serial-number rules ----

enum class HandSide : std::uint8_t { Left, Right, Neither };
// "left", "right"; anything else is Neither.
HandSide parse_hand_side(std::string_view side);

struct CodeAddress {
  std::string code = {};
  std::optional<std::string> address = {};
};

struct SnUrdfRule {
  std::string name = {};
  std::string product = {};  // "hand1", "hand2" or "glove"
  std::string pattern = {};  // anchored at both ends
  std::vector<std::string> placeholders = {};
  std::optional<std::string> code_group = {};
  std::vector<CodeAddress> code_addresses = {};
  std::optional<std::string> address_template = {};
  std::optional<std::string> default_address = {};
};

// One captured group of a match: its name and what it matched (none: the group took no part).
using NamedCapture = std::pair<std::string, std::optional<std::string>>;

// A rule with its expression, compiled once per process; shared read-only.
class CompiledSnRule {
 public:
  CompiledSnRule(SnUrdfRule rule);
  CompiledSnRule(CompiledSnRule&&) noexcept;
  ~CompiledSnRule();
  const SnUrdfRule& rule() const { return rule_; }
  // The named groups of a whole-text match, in group order; none when the text does not match.
  std::optional<std::vector<NamedCapture>> match(std::string_view text) const;

 private:
  SnUrdfRule rule_;
  void* code_ = nullptr;  // the compiled expression
};

// (letter, side name): "J" left, "K" right.
using SideTable = std::vector<std::pair<std::string, std::string>>;
const SideTable& builtin_side_table();
const std::vector<CompiledSnRule>& compiled_sn_rules();

struct SnModelSelection {
  std::string rule = {};
  std::string side = {};  // "left", "right", a side letter the table lacks, or "unknown"
  std::string serial = {};
  std::optional<std::string> urdf_path = {};
  std::optional<std::string> default_path = {};
  std::optional<std::string> reason = {};  // why a fallback selection was made
  std::string product = {};
  bool used_default = false;
};

std::expected<SnModelSelection, ModelAssetError> match_sn_rules(std::string_view serial,
                                                                const std::vector<CompiledSnRule>& rules,
                                                                const SideTable& sides);
std::expected<SnModelSelection, ModelAssetError> match_sn_builtin(std::string_view serial);
// A direct match that agrees with the device's product and side, else a fallback selection with the reason.
std::expected<SnModelSelection, ModelAssetError> select_model_for_device(std::string_view serial,
                                                                         std::uint8_t device_type_code,
                                                                         HandSide side,
                                                                         const std::vector<CompiledSnRule>& rules,
                                                                         const SideTable& sides);
// 1 "glove", 2 "hand2", 3 "hand1"; else FallbackAssetMissing("device type <code>", side).
std::expected<std::string, ModelAssetError> product_key(std::uint8_t device_type_code, HandSide side);

// A rule's address for a serial number that matched it: "{side}" becomes the side name, "{side_code}" the side
// letter when one was captured, then "{<group>}" the group's text for each placeholder whose group took part.
// Placeholders that remain stay in the text.
std::string expand_serial_rule_template(std::string_view address, std::string_view side_name,
                                        const std::optional<std::string>& side_letter,
                                        const std::vector<NamedCapture>& captures,
                                        const std::vector<std::string>& placeholders);
// A rule's address for a known side without a serial number: "{side}", then "{side_code}" from the first pair of
// the table whose side name is that side; none while a brace remains.
std::optional<std::string> expand_side_template(std::string_view address, std::string_view side_name,
                                                const SideTable& sides);
inline std::string expand_urdf_address(std::string_view address, std::string_view side_name,
                                       const std::optional<std::string>& side_letter,
                                       const std::vector<NamedCapture>& captures,
                                       const std::vector<std::string>& placeholders) {
  return expand_serial_rule_template(address, side_name, side_letter, captures, placeholders);
}
inline std::optional<std::string> expand_default_address(std::string_view address, std::string_view side_name,
                                                         const SideTable& sides) {
  return expand_side_template(address, side_name, sides);
}

// The branch look-up's reply: {"object": {"sha": <commit id>}}; other keys are ignored.
struct RefObject {
  std::string sha = {};
};
struct Ref {
  RefObject object = {};
};
// A whole reply body read as a record (a repeated key, a missing key or trailing characters are errors).
std::expected<Ref, std::string> ref_deserialize_json(std::string_view body);
std::expected<RefObject, std::string> ref_object_deserialize_json(std::string_view body);

// ---- built-in assets ----

// The built-in file at that path (for example "assets/viz/glove/urdf/left.urdf"), or none.
std::optional<std::string_view> embedded_asset(std::string_view path);
// Every built-in path, in ascending order.
std::vector<std::string_view> embedded_asset_paths();
// (built-in URDF path, its text) of "glove" or "hand2", "left" or "right".
std::expected<std::pair<std::string, std::string>, ModelAssetError> fallback_urdf_asset(std::string_view product,
                                                                                       std::string_view side);

// ---- remote look-up and resolution ----

// Where the robot descriptions are fetched: the build's values (placeholders unless the build names the real
// service), each replaced by its environment variable when that is set and not empty.
struct ModelAssetSettings {
  std::string api_base = {};      // ZARN_MODEL_API_URL: the branch look-up
  std::string web_base = {};      // ZARN_MODEL_WEB_URL: the commit feed
  std::string raw_base = {};      // ZARN_RAW_URL: files at a commit
  std::string organisation = {};  // ZARN_MODEL_ORG
  std::string repository = {};    // ZARN_MODEL_REPO
  std::string commit_marker = {}; // ZARN_MODEL_COMMIT_MARKER: what precedes the commit id in the feed
  std::chrono::milliseconds request_timeout{10'000};  // each request, from connecting to the end of the body
};
ModelAssetSettings model_asset_settings();

struct ResolvedModelAsset {
  std::string urdf_path = {};
  std::vector<std::string> mesh_paths = {};             // normalised, unique, ascending
  std::map<std::string, std::string> mesh_refs = {};    // reference as written -> normalised path
  std::optional<std::string> source_commit = {};        // none for a built-in model
  bool used_default = false;
  HandSide side = HandSide::Neither;
};

// (commit id, file text) of a file of the repository at the head of its main branch. Blocking.
std::expected<std::pair<std::string, std::string>, ModelAssetError> fetch_public_asset(
    std::string_view path, const ModelAssetSettings& settings = model_asset_settings());

// The meshes a URDF needs, as paths in the URDF's own tree; one refused reference refuses the whole URDF.
std::expected<ResolvedModelAsset, ModelAssetError> collect_urdf_meshes(std::string_view urdf_path,
                                                                       std::string_view urdf_text,
                                                                       std::optional<std::string> source_commit,
                                                                       bool used_default);

std::expected<ResolvedModelAsset, ModelAssetError> load_fallback_model(const SnModelSelection& selection, bool tried);
std::expected<ResolvedModelAsset, ModelAssetError> load_builtin_model(std::uint8_t device_type_code, HandSide side);

// The repository's model when it can be read and used, else the built-in one. Requests run one after the other
// on the blocking pool of the calling task's runtime.
asio::awaitable<std::expected<ResolvedModelAsset, ModelAssetError>> resolve_model_by_serial(
    std::string serial, ModelAssetSettings settings = model_asset_settings());
asio::awaitable<std::expected<ResolvedModelAsset, ModelAssetError>> resolve_model_for_device(
    std::string serial, std::uint8_t device_type_code, HandSide side,
    ModelAssetSettings settings = model_asset_settings());

}  // namespace zarn::sdk::model_assets
