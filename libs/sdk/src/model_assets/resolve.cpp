// From a selection to a usable model: the repository's URDF at the head commit when it can be read and every
// mesh reference is safe, else the built-in one.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through (under
// ThreadSanitizer's instrumentation here).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>

#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/on_demand/xml_document.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::sdk::model_assets {
namespace {

// The reference resolved against the URDF's directory, or none when it is refused.
std::optional<std::string> normalise_mesh_path(std::string_view base_dir, std::string_view ref) {
  // A colon or backslash anywhere refuses the reference, so a drive letter such as "C:" or any
  // other scheme is caught as well as the two named ones.
  if (ref.empty() || ref.starts_with("/") || ref.starts_with("package://") || ref.starts_with("file://") ||
      ref.find_first_of("\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  // With an empty base the text starts with "/", and the empty part before it is skipped below.
  // Base "hand/body/urdf" with "../meshes/a.stl" gives "hand/body/meshes/a.stl".
  const std::string joined = std::string(base_dir) + "/" + std::string(ref);
  std::vector<std::string_view> kept;
  for (std::size_t start = 0; start <= joined.size();) {
    const std::size_t slash = std::min(joined.find('/', start), joined.size());
    const std::string_view part = std::string_view(joined).substr(start, slash - start);
    if (part == "..") {
      // A reference may climb out of the URDF's own directory, but not above the repository root:
      // with base "a", "../b" gives "b" and "../../b" is refused.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = slash + 1;
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const auto part : kept) out += (out.empty() ? "" : "/") + std::string(part);
  return out;
}

// Every mesh reference, link by link in document order, visuals before collisions.
std::vector<std::string> mesh_references(const tinyxml2::XMLElement& robot) {
  std::vector<std::string> refs;
  for (const auto* link = robot.FirstChildElement("link"); link != nullptr; link = link->NextSiblingElement("link")) {
    for (const char* kind : {"visual", "collision"}) {
      for (const auto* e = link->FirstChildElement(kind); e != nullptr; e = e->NextSiblingElement(kind)) {
        const auto* geometry = e->FirstChildElement("geometry");
        const auto* mesh = geometry != nullptr ? geometry->FirstChildElement("mesh") : nullptr;
        if (mesh == nullptr) continue;
        const char* file = mesh->Attribute("filename");
        // A mesh without a filename is kept as an empty reference on purpose: normalise_mesh_path
        // refuses it, so the model is turned down instead of losing a mesh unnoticed.
        refs.emplace_back(file != nullptr ? file : "");
      }
    }
  }
  return refs;
}

// An address to try in the repository, with the used_default flag that the result carries if this
// address is the one that works.
struct Candidate {
  std::string address;
  bool used_default;
};

// The addresses in the order they are tried, the selected one before the default. The list is
// empty when the selection names neither, and resolve_selection then goes straight to the built-in
// model.
std::vector<Candidate> candidate_addresses(const SnModelSelection& selection) {
  std::vector<Candidate> out;
  auto add = [&](const std::optional<std::string>& address, bool flag) {
    if (!address) return;
    // The first entry for an address wins, flag included. A hand2 serial with code A00 expands
    // both paths to the same file, so it is fetched once and reported with used_default false.
    if (std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.address == *address; })) return;
    out.push_back({*address, flag});
  };
  add(selection.urdf_path, selection.used_default);
  add(selection.default_path, true);
  return out;
}

// Both parameters are taken by value because the coroutine frame must own them across the
// co_await. A candidate that fails at any stage is dropped without an error, and the next one is
// tried.
asio::awaitable<std::expected<ResolvedModelAsset, ModelAssetError>> resolve_selection(SnModelSelection selection,
                                                                                      ModelAssetSettings settings) {
  bool tried = false;
  for (const Candidate& candidate : candidate_addresses(selection)) {
    tried = true;
    // Written back into the selection because load_fallback_model reads it there: after failed
    // attempts the built-in model carries the flag of the last candidate tried.
    selection.used_default = candidate.used_default;
    // The look-up blocks on the network: it runs on the blocking pool, one request after the other.
    auto job = rt::spawn_blocking([address = candidate.address, settings] { return fetch_public_asset(address, settings); });
    auto fetched = co_await job.join();
    // The outer value is the outcome of the job, the inner one that of the look-up. Either failure
    // moves on to the next candidate.
    if (!fetched || !*fetched) continue;
    auto model = collect_urdf_meshes(candidate.address, (*fetched)->second, (*fetched)->first, candidate.used_default);
    if (!model) continue;
    model->side = parse_hand_side(selection.side);
    co_return std::move(*model);
  }
  // `tried` tells an address that could not be used from having had no address at all, which
  // decides the error when there is no built-in model either.
  co_return load_fallback_model(selection, tried);
}

}  // namespace

// Checks the URDF text and lists its meshes, for fetched and built-in models alike. One refused
// mesh reference fails the whole model. The side is not set here: each caller fills it in
// afterwards.
std::expected<ResolvedModelAsset, ModelAssetError> collect_urdf_meshes(std::string_view urdf_path,
                                                                       std::string_view urdf_text,
                                                                       std::optional<std::string> source_commit,
                                                                       bool used_default) {
  const std::string path(urdf_path);
  // The text is read twice: this pass proves that it is a valid URDF, the XML parse below gives
  // access to the mesh elements.
  if (auto tree = gauge::read_urdf(urdf_text); !tree) return std::unexpected(InvalidUrdf{path, tree.error().chain()});
  zarn::on_demand::XmlDocument doc;
  if (doc->Parse(urdf_text.data(), urdf_text.size()) != tinyxml2::XML_SUCCESS || doc->RootElement() == nullptr) {
    return std::unexpected(InvalidUrdf{path, doc->ErrorStr() != nullptr ? doc->ErrorStr() : "not XML"});
  }
  const std::size_t last_slash = urdf_path.rfind('/');
  // A path without a slash lies at the repository root, so its base is empty.
  const std::string_view base = last_slash == std::string_view::npos ? std::string_view() : urdf_path.substr(0, last_slash);

  ResolvedModelAsset out{.urdf_path = path, .source_commit = std::move(source_commit), .used_default = used_default};
  std::set<std::string> meshes;
  for (const std::string& ref : mesh_references(*doc->RootElement())) {
    auto normal = normalise_mesh_path(base, ref);
    if (!normal) return std::unexpected(InvalidMeshPath{path, ref});
    // The set takes its copy before the next line moves the string away. It also makes mesh_paths
    // sorted and free of duplicates when several links share a mesh.
    meshes.insert(*normal);
    out.mesh_refs.emplace(ref, std::move(*normal));
  }
  out.mesh_paths.assign(meshes.begin(), meshes.end());
  return out;
}

// The built-in model for the selection's product and side. The source commit stays empty, as
// nothing came from the repository.
std::expected<ResolvedModelAsset, ModelAssetError> load_fallback_model(const SnModelSelection& selection, bool tried) {
  auto asset = fallback_urdf_asset(selection.product, selection.side);
  if (!asset) {
    // With no address tried and nothing built in, the cause lies in the rule, so the error names
    // the rule and serial number. After an attempt the missing asset itself is reported.
    if (std::holds_alternative<FallbackAssetMissing>(asset.error()) && !tried) {
      return std::unexpected(NoDefaultAddress{selection.rule, selection.serial});
    }
    return std::unexpected(std::move(asset).error());
  }
  auto model = collect_urdf_meshes(asset->first, asset->second, std::nullopt, selection.used_default);
  if (model) model->side = parse_hand_side(selection.side);
  return model;
}

// Needs neither network nor serial number: the device type code gives the product, and the flag is
// set because no rule chose an address.
std::expected<ResolvedModelAsset, ModelAssetError> load_builtin_model(std::uint8_t device_type_code, HandSide side) {
  auto product = product_key(device_type_code, side);
  if (!product) return std::unexpected(std::move(product).error());
  auto asset = fallback_urdf_asset(*product, side == HandSide::Left ? "left" : side == HandSide::Right ? "right" : "unknown");
  if (!asset) return std::unexpected(std::move(asset).error());
  auto model = collect_urdf_meshes(asset->first, asset->second, std::nullopt, true);
  if (model) model->side = side;
  return model;
}

// A serial number that matches no rule, or more than one, is an error here and does not reach the
// built-in model, since no product is known to choose it by.
asio::awaitable<std::expected<ResolvedModelAsset, ModelAssetError>> resolve_model_by_serial(
    std::string serial, ModelAssetSettings settings) {
  auto selection = match_sn_builtin(serial);
  if (!selection) co_return std::unexpected(std::move(selection).error());
  co_return co_await resolve_selection(std::move(*selection), std::move(settings));
}

// Unlike the look-up by serial alone, an unmatched serial number does not end this one: the device
// type still names the product. The selection fails when that type code is unknown.
asio::awaitable<std::expected<ResolvedModelAsset, ModelAssetError>> resolve_model_for_device(
    std::string serial, std::uint8_t device_type_code, HandSide side, ModelAssetSettings settings) {
  auto selection = select_model_for_device(serial, device_type_code, side, compiled_sn_rules(), builtin_side_table());
  if (!selection) co_return std::unexpected(std::move(selection).error());
  co_return co_await resolve_selection(std::move(*selection), std::move(settings));
}

}  // namespace zarn::sdk::model_assets
