/*
 * Turns SDK component statuses into lines for the operator and compares a bundle with what a
 * profile holds. The lines start as one view per status; the two annotating functions then edit
 * that vector in place, both through `upsert_component_note`, which finds a glove's model line by
 * component name and serial. Conflict detection works on the raw statuses instead, because it
 * needs the run path that the views do not carry. All of it is computed from the arguments, with
 * no file access.
 */
#include "commands/user/bundle_components.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace zarn::cli::user {
namespace {

// The SDK names the two hand-model reasons after its inverse kinematics; the operator sees hand models.
std::string reason_text(sdk::ComponentReason reason) {
  switch (reason) {
    case sdk::ComponentReason::LegacyIkIgnored: return "legacy_hand_model_ignored";
    case sdk::ComponentReason::DefaultUserIkDisabled: return "default_user_hand_model_disabled";
    // Every other reason keeps the SDK's own spelling.
    default: return std::string(sdk::to_string(reason));
  }
}

report::ComponentView model_note(std::string_view serial, std::string reason, std::optional<std::string> detail) {
  return report::ComponentView{.name = "tactile.model",
                               .device_sn = std::string(serial),
                               .state = "skipped",
                               .reason = std::move(reason),
                               .detail = std::move(detail)};
}

bool is_model_of(const report::ComponentView& c, std::string_view serial) {
  return c.name == "tactile.model" && c.device_sn == serial;
}

// The pointer refers into `artifacts.tactile` and is valid only while that vector is unchanged. It
// is null both for a component without a serial and for a glove the user has no data for.
const infra::TactileArtifact* entry_of(const infra::UserArtifacts& artifacts, const std::optional<std::string>& sn) {
  if (!sn) return nullptr;
  const auto it = std::find_if(artifacts.tactile.begin(), artifacts.tactile.end(),
                               [&](const auto& t) { return t.serial == *sn; });
  return it == artifacts.tactile.end() ? nullptr : &*it;
}

}  // namespace

std::vector<report::ComponentView> component_views(const std::vector<sdk::BundleComponentStatus>& statuses) {
  std::vector<report::ComponentView> out;
  out.reserve(statuses.size());
  for (const auto& s : statuses) {
    out.push_back(report::ComponentView{
        .name = s.component,
        .device_sn = s.device,
        .state = std::string(sdk::to_string(s.state)),
        .reason = s.reason ? std::optional<std::string>(reason_text(*s.reason)) : std::nullopt,
        .detail = std::nullopt});
  }
  return out;
}

report::ComponentView incomplete_model_note(std::string_view serial, const std::vector<std::string>& missing) {
  // With "contact.npz" and "contact.json" missing, the detail reads "missing contact.npz,
  // contact.json".
  return model_note(serial, "incomplete_model", "missing " + fmt::format("{}", fmt::join(missing, ", ")));
}
report::ComponentView undeclared_model_note(std::string_view serial) {
  return model_note(serial, "not_declared_in_manifest", "bundle carries the model files but does not declare them");
}
report::ComponentView absent_model_note(std::string_view serial) { return model_note(serial, "not_in_bundle", std::nullopt); }

void upsert_component_note(std::vector<report::ComponentView>& components, std::string_view serial,
                           report::ComponentView note, bool keep_present) {
  // Only the first matching line is considered, and a replacement keeps its position in the list.
  const auto it = std::find_if(components.begin(), components.end(), [&](const auto& c) { return is_model_of(c, serial); });
  if (it == components.end()) {
    components.push_back(std::move(note));
    return;
  }
  if (keep_present && it->state == "present") return;
  *it = std::move(note);
}

void annotate_bundle_tactile_models(std::vector<report::ComponentView>& components, const ModelFilesByDevice& files) {
  for (const auto& [serial, names] : files) {
    // A line in any state other than present does not count as declared, so the note built below
    // replaces it.
    const bool declared = std::any_of(components.begin(), components.end(),
                                      [&](const auto& c) { return is_model_of(c, serial) && c.state == "present"; });
    if (declared) continue;
    std::vector<std::string> missing;
    // Walking the fixed list rather than `names` gives the missing files a stable order, whatever
    // the order in the archive.
    for (const auto f : kTactileModelFiles) {
      if (std::find(names.begin(), names.end(), f) == names.end()) missing.emplace_back(f);
    }
    // None missing means the files are all there but undeclared; one or two missing means
    // incomplete. All three missing takes a serial listed without a known file name, which
    // `bundle_model_files_by_device` does not produce.
    report::ComponentView note = missing.empty()                 ? undeclared_model_note(serial)
                                 : missing.size() < kTactileModelFiles.size() ? incomplete_model_note(serial, missing)
                                                                       : absent_model_note(serial);
    upsert_component_note(components, serial, std::move(note), false);
  }
}

void note_incomplete_user_models(std::vector<report::ComponentView>& components, const infra::UserArtifacts& artifacts) {
  for (const auto& t : artifacts.tactile) {
    if (t.model_partial && !t.model_complete) {
      // `keep_present` is true here, so a model line already reported as present wins over the
      // note.
      upsert_component_note(components, t.serial, incomplete_model_note(t.serial, t.missing_model_files), true);
    }
  }
}

std::vector<std::string> bundle_conflicts(const std::vector<sdk::BundleComponentStatus>& components,
                                          const infra::UserArtifacts& target) {
  std::vector<std::string> out;
  const auto add = [&](std::string text) {
    // Several components can yield the same text, such as two runs without a path on one glove;
    // the first occurrence fixes its place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& c : components) {
    if (c.state != sdk::ComponentState::Present) continue;
    const std::string& name = c.component;
    // Hand models are tested before the glove lookup because they need no matching tactile entry;
    // after it, a component without one is skipped.
    if (name == "hand_model.left" && target.left_hand) add("left-hand model");
    if (name == "hand_model.right" && target.right_hand) add("right-hand model");
    const infra::TactileArtifact* entry = entry_of(target, c.device);
    if (entry == nullptr) continue;
    // `model_partial` alone decides, without asking for `model_complete`, so an incomplete set of
    // model files is also reported as a conflict.
    if (name == "tactile.model" && entry->model_partial) add(fmt::format("tactile model [SN {}]", entry->serial));
    if (name == "tactile.params" && entry->sensitivity_set) add(fmt::format("tactile parameters [SN {}]", entry->serial));
    if (name != "tactile.run") continue;
    // The status line of a run carries the run's name.
    if (c.path) {
      // A named run conflicts only with a run of the same name: against "r1" and "r2", "r1" is
      // reported and "r3" is not. A run without a path conflicts as soon as the glove has any run.
      if (std::find(entry->runs.begin(), entry->runs.end(), *c.path) != entry->runs.end()) {
        add(fmt::format("tactile calibration run '{}' [SN {}]", *c.path, entry->serial));
      }
    } else if (!entry->runs.empty()) {
      add(fmt::format("tactile calibration run [SN {}]", entry->serial));
    }
  }
  return out;
}


}  // namespace zarn::cli::user
