#pragma once
// What a bundle's component lines look like to the operator: the SDK's status lines as views, the notes on a
// glove's tactile model that the SDK's lines do not tell (model files it did not declare, or only some of them),
// and the conflicts of a bundle with the artefacts a profile already holds.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "infra/user_artifacts.hpp"
#include "report/user.hpp"
#include "zarn/sdk/user_bundle/manifest.hpp"

namespace zarn::cli::user {

// A glove's tactile model files, in the order notes name them.
inline constexpr std::array<std::string_view, 3> kTactileModelFiles = {"contact.safetensors", "contact.npz",
                                                                        "contact.json"};

// Model file names by serial, the serials in order.
using ModelFilesByDevice = std::map<std::string, std::vector<std::string>>;

std::vector<report::ComponentView> component_views(const std::vector<sdk::BundleComponentStatus>& statuses);

// Skipped "tactile.model" notes: "incomplete_model" ("missing a, b"), "not_declared_in_manifest", "not_in_bundle".
report::ComponentView incomplete_model_note(std::string_view serial, const std::vector<std::string>& missing);
report::ComponentView undeclared_model_note(std::string_view serial);
report::ComponentView absent_model_note(std::string_view serial);

// Replaces the serial's "tactile.model" line by the note (left alone when `keep_present` and it is present), or
// appends the note when there is none.
void upsert_component_note(std::vector<report::ComponentView>& components, std::string_view serial,
                           report::ComponentView note, bool keep_present);

// For every serial that carries model files but no present "tactile.model" line, the note that says what it has.
void annotate_bundle_tactile_models(std::vector<report::ComponentView>& components, const ModelFilesByDevice& files);

// The incomplete-model note for every glove of the user whose model files are partial.
void note_incomplete_user_models(std::vector<report::ComponentView>& components, const infra::UserArtifacts& artifacts);

// What of the target's artefacts the bundle's present components would replace, in component order, once each.
std::vector<std::string> bundle_conflicts(const std::vector<sdk::BundleComponentStatus>& components,
                                          const infra::UserArtifacts& target);

}  // namespace zarn::cli::user
