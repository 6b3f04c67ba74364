// `zarn user export` and `zarn user import`. The import reads only a private copy of the operator's file, shows
// what it holds and what of the target profile it would replace, and installs a copy whose owner is the target;
// the SDK installs all or nothing, so a failure leaves the profile as it was unless its own roll-back failed.
#include "commands/user/bundle.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "commands/user/bundle_archive.hpp"
#include "commands/user/bundle_backup.hpp"
#include "commands/user/bundle_components.hpp"
#include "commands/user/bundle_failures.hpp"
#include "commands/user/bundle_manifest.hpp"
#include "commands/user/names.hpp"
#include "commands/user/prompts.hpp"
#include "commands/user/views.hpp"
#include "console/lines.hpp"
#include "console/spinner.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "infra/output_path.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/support/files.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sdk/user_bundle/export.hpp"
#include "zarn/sdk/user_bundle/extract.hpp"
#include "zarn/sdk/user_bundle/import.hpp"
#include "zarn/sdk/user_bundle/interrupt.hpp"

namespace zarn::cli::user {
namespace {

namespace fs = std::filesystem;

// Failures travel as UserError. An SDK error is converted where it is caught, by failed_from_sdk
// or, for the preview and import calls, by bundle_error_from_sdk.
template <class T>
using Result = std::expected<T, UserError>;

// The spinner's last word, kept on its line where it draws.
void finish(console::Spinner& spinner, bool ok, std::string_view text) {
  // Without a drawn spinner nothing is written at all; the outcome is then told by the result or
  // the error alone.
  if (!spinner.drawing()) return;
  spinner.finish_and_clear();
  const std::string line = ok ? console::style_green_bold("✔ " + std::string(text), console::Stream::Stderr)
                              : console::style_red_bold("✘ " + std::string(text), console::Stream::Stderr);
  console::write_stderr(line + "\n");
}

// What runs killed before this one left in the temporary directory: copies of private calibration data.
void sweep_dead_runs() {
  std::error_code ec;
  // Best effort: if the temporary directory cannot be found the sweep is skipped and the command
  // goes on.
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) sdk::bundle_run::sweep_dead_temp_paths(tmp);
}

// A backup of an install that did not happen, with its parent when nothing else is there.
void forget_backup(const fs::path& backup) {
  std::error_code ec;
  // Errors are dropped on purpose of cleanup alone: rmdir refuses a directory that still has
  // entries, so a parent holding other backups stays.
  fs::remove_all(backup, ec);
  sdk::bundle_run::untrack(backup);
  ::rmdir(backup.parent_path().c_str());
}

// The comparison is case-sensitive: "out.zip" passes and "out.ZIP" does not. A file named just
// ".zip" has no extension and is refused too.
bool is_zip_path(const fs::path& path) { return path.extension() == ".zip"; }

Result<fs::path> export_output_path(const fs::path& path, const sdk::UserInfo& user) {
  std::error_code ec;
  // Tested before the extension, so an existing directory called "x.zip" receives a file inside it
  // instead of being taken for the output.
  if (fs::is_directory(path, ec)) {
    // Whole seconds since the epoch make the name, as in calib_bundle_Ann_1700000000.zip, and a
    // clock set before 1970 counts as 0. Two exports in one second get the same name, which the
    // caller's check for an existing file then catches.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The display name may come from a bundle or a hand-edited registry: it stays one plain file name.
    return path / fmt::format("calib_bundle_{}_{}.zip", sdk::sanitize_file_name_part(user.display_name),
                              std::max<long long>(secs, 0));
  }
  if (is_zip_path(path)) return path;
  return std::unexpected(
      error(UserErrorKind::Failed, "output path must end with .zip or be a directory: " + path.string()));
}

// "no calibration data found" said the way the operator can act on: which gloves hold a model it cannot pack.
UserError nothing_to_export(const sdk::UserInfo& user) {
  std::vector<std::string> lines;
  for (const auto& t : infra::user_artifacts(user).tactile) {
    // Lists only devices whose model is started but unfinished. If there are none, the user has
    // nothing to pack, and the message below asks for a first calibration instead.
    if (t.model_partial && !t.model_complete) {
      lines.push_back(fmt::format("  - SN {} (missing {})", t.serial, fmt::join(t.missing_model_files, ", ")));
    }
  }
  if (lines.empty()) {
    return error(UserErrorKind::Failed,
                 fmt::format("user '{}' has no calibration data to export; complete a calibration first.", user.display_name));
  }
  return error(UserErrorKind::Failed,
               fmt::format("user '{}' has no exportable calibration data; the tactile model files on disk are "
                           "incomplete and cannot be bundled:\n{}\nre-run the tactile calibration for those devices "
                           "with `zarn calib tactile`.",
                           user.display_name, fmt::join(lines, "\n")));
}

bool has_present_hand_model(const std::vector<sdk::BundleComponentStatus>& components) {
  return std::any_of(components.begin(), components.end(), [](const auto& c) {
    // Both conditions matter: a component that is listed but not present does not count, and the
    // dot keeps other names beginning with "hand_model" out.
    return c.state == sdk::ComponentState::Present && c.component.starts_with("hand_model.");
  });
}

// Where the import goes: the current user, or a user created for it.
struct Target {
  // Empty means that the import goes into the current user and may replace that user's data.
  std::optional<std::string> new_name;
};

Result<Target> confirm_target(OutputMode mode, const ImportArgs& a, const sdk::UserInfo& current,
                              const report::PreviewView& preview) {
  Target target{.new_name = a.as_user};
  // --yes skips the prompts but keeps the choice of user: with --as a new one is still created.
  if (a.yes) return target;
  // No one can answer a prompt here, so the import is refused as cancelled, with a message that
  // names what would have been created or overwritten.
  if (!console::is_interactive(mode)) {
    if (target.new_name) {
      return std::unexpected(error(
          UserErrorKind::Cancelled,
          fmt::format("refusing to import without confirmation: this creates user '{}' from the bundle. inspect it "
                      "first with --preview, then re-run with --yes to proceed.",
                      *target.new_name)));
    }
    return std::unexpected(error(
        UserErrorKind::Cancelled,
        fmt::format("refusing to import without confirmation: this overwrites the calibration data of the current "
                    "user '{}'. inspect the bundle first with --preview, then re-run with --yes to apply.",
                    current.display_name)));
  }
  show_bundle_preview_note(render_bundle_preview(preview));
  // The conflict menu takes the place of the yes/no question and appears only when current data
  // would be replaced. A new user, or a bundle without conflicts, goes to the plain confirmation
  // below.
  if (!target.new_name && !preview.conflicts.empty()) {
    auto action = choose_conflict_action();
    if (!action) return std::unexpected(action.error());
    if (*action == ConflictAction::Cancel) return std::unexpected(cancelled_error());
    if (*action == ConflictAction::CreateNew) {
      auto name = prompt_new_user_name();
      if (!name) return std::unexpected(name.error());
      // A name typed at the prompt has not been checked yet, unlike one from --as, which
      // run_import checks before it calls this.
      if (auto ok = check_new_user_name(*name); !ok) return std::unexpected(ok.error());
      target.new_name = std::move(*name);
    }
    // Reached for overwriting, where new_name stays empty, and for a new user with the name just
    // accepted. The menu choice was the consent, so no second question follows.
    return target;
  }
  auto yes = confirm_import(target.new_name ? *target.new_name : current.display_name);
  if (!yes) return std::unexpected(yes.error());
  if (!*yes) return std::unexpected(cancelled_error());
  return target;
}

// A failed import into a user made for it: the previous user current again, the new one gone.
UserError roll_back_new_user(UserError failure, const sdk::UserInfo& previous, const sdk::UserInfo& created) {
  auto& manager = sdk::SdkManager::instance();
  // The switch comes first so that the created user is normally no longer current when it is
  // removed. The removal is tried even if the switch fails, and both outcomes go into the message
  // while the kind of the first failure is kept.
  const auto switched = manager.switch_user(previous.user_id);
  const auto removed = manager.remove_user(created.user_id);
  failure.message = new_user_cleanup_text(
      failure.message, previous, created.display_name,
      switched ? std::nullopt : std::optional<std::string>(switched.error().to_string()),
      removed ? std::nullopt : std::optional<std::string>(removed.error().to_string()));
  return failure;
}

// Under the target's import lock: a backup when the import replaces any artefact by other content (whoever
// made the bundle: an older bundle of one's own would otherwise overwrite a newer calibration for good), the
// owner rewritten to the target, the SDK's install.
Result<sdk::UserDataImportReport> install(const fs::path& staged, const sdk::BundleManifest& manifest,
                                          const sdk::UserInfo& target, bool back_up, std::optional<fs::path>& backup) {
  // Held in this scope until the function returns, so the comparison, the backup and the install
  // see the profile under one lock.
  auto lock = sdk::acquire_user_import_lock(target.user_id, target.display_name);
  if (!lock) return std::unexpected(failed_from_sdk(lock.error()));
  if (back_up) {
    // Data that the bundle would replace with identical content needs no backup, so importing the
    // same bundle again does not make one.
    auto replaces = sdk::bundle_replaces_differing_artifacts(manifest, target.user_id, target.is_default);
    if (!replaces) return std::unexpected(failed_from_sdk(replaces.error()));
    if (*replaces) {
      auto made = backup_user_artifacts(target);
      if (!made) return std::unexpected(made.error());
      // Handed out through the parameter rather than the result, because the caller needs the path
      // even when a later step here fails.
      backup = std::move(*made);
      // Until the install commits it is a copy of what is still in place: an interrupted run removes it.
      (void)sdk::bundle_run::track_until_commit(*backup);
    }
  }
  // The owner is rewritten into a second private file, so the staged copy stays as it was read.
  // This file lasts until the install below has returned.
  auto owned = StagingFile::create();
  if (!owned) return std::unexpected(error(UserErrorKind::Failed, owned.error().message()));
  if (auto ok = rewrite_bundle_owner(staged, owned->path(), target.user_id, target.display_name); !ok) {
    return std::unexpected(ok.error());
  }
  // The option tells the SDK that this function already holds the user's import lock.
  auto report = sdk::SdkManager::instance().import_user_bundle(owned->path(),
                                                               sdk::ImportOptions{.caller_holds_user_lock = true});
  if (!report) return std::unexpected(bundle_error_from_sdk(report.error()));
  return std::move(*report);
}

}  // namespace

Result<void> run_export(OutputMode mode, const ExportArgs& a, BundleInterrupt& ctrl_c) {
  sweep_dead_runs();
  auto current = sdk::current_user();
  if (!current) return std::unexpected(failed_from_sdk(current.error()));
  auto out = export_output_path(a.path, *current);
  if (!out) return std::unexpected(out.error());
  // Given as soon as the path is settled, before the prompt and the export, so the interrupt
  // handling knows the output.
  ctrl_c.set_output(*out);
  // An existing file needs --force or a yes at the prompt; without a terminal to ask on, it is an
  // error.
  if (!a.force && infra::path_exists(*out)) {
    if (!console::is_interactive(mode)) {
      return std::unexpected(
          error(UserErrorKind::OutputExists, "file already exists, use --force to overwrite: " + out->string()));
    }
    auto overwrite = confirm_overwrite_output(out->string());
    if (!overwrite) return std::unexpected(overwrite.error());
    if (!*overwrite) return std::unexpected(cancelled_error());
  }
  auto spinner = console::new_spinner(!console::is_interactive(mode), "Exporting calibration data...");
  auto report = sdk::SdkManager::instance().export_user_bundle(current->user_id, *out);
  if (!report) {
    finish(spinner, false, sdk::bundle_run::stop_requested() ? "Export interrupted" : "Export failed");
    const auto& e = report.error();
    // The SDK reports this case as a general internal error, so its text is what identifies it.
    // The prefix has to follow the SDK's wording; otherwise the plain conversion below is used.
    if (e.kind == sdk::SdkError::Kind::Internal && e.text.starts_with("no calibration data found for user ")) {
      return std::unexpected(nothing_to_export(*current));
    }
    return std::unexpected(failed_from_sdk(e));
  }
  finish(spinner, true, "Bundle written");
  report::ExportView view{.path = out->string(), .name = current->display_name};
  std::error_code ec;
  // The bundle is already written, so a size that cannot be read is left unset and does not fail
  // the export.
  if (const auto size = fs::file_size(*out, ec); !ec) view.size_bytes = size;
  view.components = component_views(report->components);
  note_incomplete_user_models(view.components, infra::user_artifacts(*current));
  return emit_view(mode, view, render_export_result(view), "Export Result", "Export completed");
}

Result<void> run_import(OutputMode mode, const ImportArgs& a) {
  sweep_dead_runs();
  auto current_read = sdk::current_user();
  if (!current_read) return std::unexpected(failed_from_sdk(current_read.error()));
  // Kept for the whole import: after the switch to a created user it still names the one to go
  // back to.
  const sdk::UserInfo current = std::move(*current_read);
  if (!infra::path_exists(a.path)) {
    return std::unexpected(error(UserErrorKind::FileNotFound, "bundle not found: " + a.path.string()));
  }
  auto staged = stage_bundle_copy(a.path);
  if (!staged) return std::unexpected(staged.error());
  // A reference into staged, which must outlive every use of the path, the install included.
  const fs::path& copy = staged->staging_file.path();

  auto preview = sdk::SdkManager::instance().preview_user_bundle(copy);
  if (!preview) return std::unexpected(bundle_error_from_sdk(preview.error()));
  // Read once from the private copy and used twice, for the preview here and for the result after
  // the install.
  auto model_files = bundle_model_files_by_device(copy);
  if (!model_files) return std::unexpected(model_files.error());
  report::PreviewView view{.source_user = preview->owner_display_name,
                           .created_at = preview->created_at,
                           .bundle_version = staged->manifest_version,
                           .device_sns = preview->devices,
                           .components = component_views(preview->components)};
  annotate_bundle_tactile_models(view.components, *model_files);
  // A user made by --as has no data to collide with, so conflicts are looked for only when the
  // current user is the target.
  if (!a.as_user) view.conflicts = bundle_conflicts(preview->components, infra::user_artifacts(current));

  // Ends before the name check, the confirmation and the creation of a user, so a preview changes
  // no profile.
  if (a.preview) {
    const std::string text = render_bundle_preview(view);
    return emit_view(mode, view, shows_panel(mode) ? text : "Bundle preview:\n" + text, "Bundle Preview",
                     "Preview completed");
  }
  // Settled before any prompt, so the operator is not asked to confirm an import that would be
  // refused. The hand model rule looks at the current user and applies only without --as.
  if (a.as_user) {
    if (auto ok = check_new_user_name(*a.as_user); !ok) return std::unexpected(ok.error());
  } else if (current.is_default && has_present_hand_model(preview->components)) {
    return std::unexpected(error(UserErrorKind::NotAllowed,
                                 fmt::format("bundle contains a hand model, which the Default user cannot hold; import "
                                             "into a named profile instead: `zarn user import {} --as <name>`, or run "
                                             "`zarn user create <name> --switch` first",
                                             a.path.string())));
  }
  auto target_choice = confirm_target(mode, a, current, view);
  if (!target_choice) return std::unexpected(target_choice.error());

  std::optional<sdk::UserInfo> created;
  // The handle of the forced-exit action, set exactly when created is; the paths below rely on
  // that when they use it.
  std::optional<int> forced_undo;
  if (target_choice->new_name) {
    auto made = sdk::create_user(*target_choice->new_name, std::nullopt, std::nullopt);
    if (!made) return std::unexpected(failed_from_sdk(made.error()));
    created = std::move(*made);
    // A forced exit before the install commits leaves no user behind either; the registry's own calls, as the
    // manager's lock may be held.
    forced_undo = sdk::bundle_run::on_force_exit([previous = current.user_id, id = created->user_id] {
      if (sdk::bundle_run::committed()) return;
      (void)sdk::switch_user(previous);
      (void)sdk::delete_user(id);
    });
  }
  // Refers into created or current, so neither may be reassigned while the import runs.
  const sdk::UserInfo& target = created ? *created : current;

  auto spinner = console::new_spinner(!console::is_interactive(mode), "Importing calibration data...");
  std::optional<fs::path> backup;
  // The switch and the install share one result, so a failure of either takes the same way through
  // the spinner, the roll-back and the message.
  auto installed = [&]() -> Result<sdk::UserDataImportReport> {
    if (created) {
      if (auto s = sdk::SdkManager::instance().switch_user(created->user_id); !s) {
        return std::unexpected(failed_from_sdk(s.error()));
      }
    }
    // A user created a moment ago has nothing worth saving, so a backup is considered only for the
    // current user.
    return install(copy, preview->manifest, target, !created, backup);
  }();
  // The reset matters as much as the removal: the failure text below is given backup and would
  // otherwise name a directory that is gone.
  if (!installed && sdk::bundle_run::stop_requested() && backup) {
    forget_backup(*backup);  // nothing was replaced
    backup.reset();
  }
  // From here on the backup is meant to stay, after a success as well as after an ordinary
  // failure, so the interrupt cleanup must no longer remove it.
  if (backup) sdk::bundle_run::untrack(*backup);
  if (!installed) {
    finish(spinner, false, sdk::bundle_run::stop_requested() ? "Import interrupted" : "Import failed");
    if (created) {
      // The forced-exit action is dropped only after the roll-back, so a forced exit in the middle
      // of it still has the created user removed.
      auto rolled_back = roll_back_new_user(installed.error(), current, *created);
      sdk::bundle_run::drop_force_exit(*forced_undo);
      return std::unexpected(std::move(rolled_back));
    }
    UserError failure = installed.error();
    // Receives the backup, if there is one, so the message can say where the earlier data was
    // saved.
    failure.message = current_user_failure_text(failure.message, target.display_name, backup);
    return std::unexpected(std::move(failure));
  }
  // The import is complete and the created user is to be kept, so its undo is withdrawn.
  if (forced_undo) sdk::bundle_run::drop_force_exit(*forced_undo);
  finish(spinner, true, "Calibration data installed");
  // Built from what the SDK reports as installed, not from the earlier preview.
  report::ImportView result{.name = target.display_name, .components = component_views(installed->components)};
  annotate_bundle_tactile_models(result.components, *model_files);
  if (backup) result.backup_path = backup->string();
  return emit_view(mode, result, render_import_result(result), "Import Result", "Import completed");
}

}  // namespace zarn::cli::user
