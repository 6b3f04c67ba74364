// `zarn user`: the SDK's local users by display name. Every subcommand reads what it needs first, makes its
// checks and confirmations, then makes one SDK call, and ends in one result record; its errors are rendered here,
// with the exit code of their kind.
#include <algorithm>
#include <variant>

#include "commands/command.hpp"
#include "commands/user/bundle.hpp"
#include "commands/user/names.hpp"
#include "commands/user/prompts.hpp"
#include "commands/user/views.hpp"
#include "console/style.hpp"
#include "console/terminal.hpp"
#include "format/format.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::cli {
namespace user {
namespace {

// The handlers share this type so that a failure travels up unprinted to run_user, which alone
// turns it into text and an exit code.
template <class T>
using Result = std::expected<T, UserError>;

// Unwraps an SDK result into the command's own error type. The void case needs its own
// compile-time branch, since there is no value to move out; otherwise the value is moved, not
// copied.
template <class T>
Result<T> sdk_result(std::expected<T, sdk::SdkError> r) {
  if (!r) return std::unexpected(failed_from_sdk(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// A snapshot from two SDK calls. `current` is a separate record, not a pointer into `users`, so
// the code tells the current user by comparing user_id. Nothing refreshes it after a change, so a
// handler that has changed the registry must not take the current name from it unchecked.
struct Registry {
  std::vector<sdk::UserInfo> users;
  sdk::UserInfo current;
};

// The first failing call ends the read, so a caller gets both parts or an error, never half a
// snapshot.
Result<Registry> read_registry() {
  auto users = sdk_result(sdk::list_users());
  if (!users) return std::unexpected(users.error());
  auto current = sdk_result(sdk::current_user());
  if (!current) return std::unexpected(current.error());
  return Registry{std::move(*users), std::move(*current)};
}

// The user the name names, else the one the operator picks from the list (taken by its record, so a user whose
// name breaks the name rule can still be picked); the cancel item is the printed cancellation.
template <class Select>
Result<sdk::UserInfo> named_or_chosen(const std::vector<sdk::UserInfo>& users, const std::optional<std::string>& name,
                                      Select select) {
  // With a name given, `select` is not called and no prompt appears; a failed lookup goes back to
  // the caller as it is.
  if (name) return find_user_by_name(users, *name);
  auto chosen = select();
  if (!chosen) return std::unexpected(chosen.error());
  // The result has two layers: an outer error is an interruption or a failed prompt, while an
  // empty inner value is the cancel item, which gets an error of its own.
  if (!*chosen) return std::unexpected(cancelled_error());
  return std::move(**chosen);
}

// Escapes first and colours second; the other way round, the escaping would also hit the colour
// codes.
std::string cyan(std::string_view name) { return console::style_cyan(format::escape_controls(name)); }

Result<void> run_list(OutputMode mode) {
  auto r = read_registry();
  if (!r) return std::unexpected(r.error());
  report::ListView view;
  // The mark is set by id, not by display name. list_row also looks up the artefacts of each user
  // but the Default one, so the cost grows with the list.
  for (const auto& u : r->users) view.users.push_back(list_row(u, u.user_id == r->current.user_id));
  return emit_view(mode, view, render_user_list(view), "User List", "List completed");
}

Result<void> run_create(OutputMode mode, const CreateArgs& a) {
  // The name rule needs no registry, so a bad name ends the command before any SDK call.
  if (auto ok = validate_user_name(a.name); !ok) return ok;
  auto r = read_registry();
  if (!r) return std::unexpected(r.error());
  // Checked against the list just read, ahead of the create call, so a taken name leaves the
  // registry unchanged.
  if (auto ok = ensure_user_name_free(r->users, a.name); !ok) return ok;
  auto created = sdk_result(sdk::create_user(a.name, std::nullopt, a.description));
  if (!created) return std::unexpected(created.error());
  std::string current_name;
  std::string message;
  // The user exists from here on. If the switch then fails, the command ends in that error and the
  // new record stays, as nothing here removes it.
  if (a.switch_to) {
    if (auto s = sdk_result(sdk::SdkManager::instance().switch_user(created->user_id)); !s) {
      return std::unexpected(s.error());
    }
    current_name = created->display_name;
    message = "Created and switched to user '" + cyan(created->display_name) + "'.";
  } else {
    // Asked again after the create instead of being taken from the earlier snapshot, so the report
    // names the user who is current now.
    auto current = sdk_result(sdk::current_user());
    if (!current) return std::unexpected(current.error());
    current_name = current->display_name;
    message = "Created user '" + cyan(created->display_name) + "'.\nSwitch to it with: zarn user switch " +
              cyan(created->display_name);
  }
  // The record carries the plain names, while the escaping and colours stay in `message`, so the
  // JSON output holds no styling.
  const report::ActionView view{.action = "created", .name = created->display_name, .current_user = current_name};
  return emit_action_report(mode, view, message, "Create Result", "Create completed");
}

Result<void> run_switch(OutputMode mode, const SwitchArgs& a) {
  auto r = read_registry();
  if (!r) return std::unexpected(r.error());
  // The lambda borrows `r` and runs only inside this call, so the references stay valid.
  auto picked = named_or_chosen(r->users, a.name, [&] { return select_user(r->users, r->current.user_id); });
  if (!picked) return std::unexpected(picked.error());
  const sdk::UserInfo target = std::move(*picked);
  std::string message;
  // Choosing the current user makes no SDK switch and still succeeds. The record says "switched"
  // either way; only the message tells the two cases apart.
  if (target.user_id == r->current.user_id) {
    message = "'" + format::escape_controls(target.display_name) + "' is already the current user.";
  } else {
    if (auto s = sdk_result(sdk::SdkManager::instance().switch_user(target.user_id)); !s) {
      return std::unexpected(s.error());
    }
    message = "Switched to user '" + format::escape_controls(target.display_name) + "'.";
  }
  const report::ActionView view{.action = "switched", .name = target.display_name, .current_user = target.display_name};
  return emit_action_report(mode, view, message, "Switch Result", "Switch completed");
}

Result<void> run_delete(OutputMode mode, const DeleteArgs& a) {
  auto r = read_registry();
  if (!r) return std::unexpected(r.error());
  // all_of is also true for an empty list, so an empty registry ends in the same NotFound as one
  // that holds just the Default user. With a name given this is skipped, and the lookup and the
  // Default check below choose the error.
  const bool only_default =
      std::all_of(r->users.begin(), r->users.end(), [](const auto& u) { return u.is_default; });
  if (!a.name && only_default) {
    return std::unexpected(error(UserErrorKind::NotFound, "no deletable users found; Default cannot be deleted"));
  }
  auto picked =
      named_or_chosen(r->users, a.name, [&] { return select_user_to_delete(r->users, r->current.user_id); });
  if (!picked) return std::unexpected(picked.error());
  const sdk::UserInfo target = std::move(*picked);
  // The picker leaves the Default user out, but a name on the command line can still lead to it,
  // so the check has to follow both paths.
  if (target.is_default) return std::unexpected(error(UserErrorKind::NotAllowed, "Default user cannot be deleted"));
  if (!a.yes) {
    // Without a terminal nobody can answer the question, so the command refuses instead of waiting
    // or assuming Yes; here only --yes gets past this point.
    if (!console::is_interactive(mode)) {
      return std::unexpected(error(UserErrorKind::Cancelled,
                                   "refusing to delete '" + target.display_name +
                                       "' without confirmation: this permanently erases all of its calibration data. "
                                       "re-run with --yes only if you intend to delete it."));
    }
    // Looked up just before the question, so the warning lists the calibration files found at that
    // moment.
    const auto artifacts = infra::user_artifacts(target);
    show_delete_warning(render_user_show(show_view(target, target.user_id == r->current.user_id, artifacts)));
    auto confirmed = confirm_delete_user(target.display_name);
    if (!confirmed) return std::unexpected(confirmed.error());
    if (!*confirmed) return std::unexpected(cancelled_error());
  }
  // Every refusal and confirmation must stay above this call, as nothing after it can bring the
  // user back.
  if (auto removed = sdk_result(sdk::SdkManager::instance().remove_user(target.user_id)); !removed) {
    return std::unexpected(removed.error());
  }
  std::string current_name = "Default";
  // The current user is asked for again only when someone else was deleted. When the current user
  // was the target, the report uses "Default" without another SDK call.
  if (target.user_id != r->current.user_id) {
    auto current = sdk_result(sdk::current_user());
    if (!current) return std::unexpected(current.error());
    current_name = current->display_name;
  }
  const std::string deleted = "Deleted user '" + format::escape_controls(target.display_name) + "'.";
  const std::string message = target.user_id != r->current.user_id
                                  ? deleted
                                  : deleted + " Current user is now '" + format::escape_controls(current_name) + "'.";
  const report::ActionView view{.action = "deleted", .name = target.display_name, .current_user = current_name};
  return emit_action_report(mode, view, message, "Delete Result", "Delete completed");
}

// The checks run from target to new name: the old name must exist, must not be the Default user,
// and then the new name must keep the rule and be free. The first one to fail decides the error.
Result<void> run_rename(OutputMode mode, const RenameArgs& a) {
  auto users = sdk_result(sdk::list_users());
  if (!users) return std::unexpected(users.error());
  auto target = find_user_by_name(*users, a.previous_name);
  if (!target) return std::unexpected(target.error());
  if (target->is_default) return std::unexpected(error(UserErrorKind::NotAllowed, "Default user cannot be renamed"));
  if (auto ok = validate_user_name(a.new_name); !ok) return ok;
  if (auto ok = ensure_user_name_free(*users, a.new_name); !ok) return ok;
  // Read before the update, so a failure here leaves the user with the old name.
  auto current = sdk_result(sdk::current_user());
  if (!current) return std::unexpected(current.error());
  auto updated = sdk_result(
      sdk::update_user(target->user_id, a.new_name, sdk::FieldChange::unchanged(), sdk::FieldChange::unchanged()));
  if (!updated) return std::unexpected(updated.error());
  // `current` predates the rename. If ana is current and becomes eva, it still says ana, so the
  // new name is used; when another user is current, that user's name stands.
  const std::string current_name = current->user_id == target->user_id ? a.new_name : current->display_name;
  const report::ActionView view{
      .action = "renamed", .name = a.new_name, .previous_name = a.previous_name, .current_user = current_name};
  return emit_action_report(mode, view, "Renamed user '" + a.previous_name + "' to '" + a.new_name + "'.",
                            "Rename Result", "Rename completed");
}

Result<void> run_show(OutputMode mode, const ShowArgs& a) {
  auto r = read_registry();
  if (!r) return std::unexpected(r.error());
  // A copy, not a move: the id in `r->current` is still needed below to decide whether the shown
  // user is the current one.
  sdk::UserInfo target = r->current;
  if (a.name) {
    auto found = find_user_by_name(r->users, *a.name);
    if (!found) return std::unexpected(found.error());
    target = std::move(*found);
  }
  const auto view = show_view(target, target.user_id == r->current.user_id, infra::user_artifacts(target));
  return emit_view(mode, view, render_user_show(view), "User Show", "Show completed");
}

}  // namespace
}  // namespace user

CommandResult run_user(CommandEnv& env, const UserArgs& args) {
  using namespace user;
  const OutputMode mode = env.output_mode;
  // Set only for export and import, and before the visit, so that a press during the command is
  // noticed. The export branch dereferences it, which holds because the same argument type filled
  // it here.
  std::optional<BundleInterrupt> ctrl_c;
  if (std::holds_alternative<ExportArgs>(args.command)) ctrl_c.emplace(BundleInterrupt::watch(BundleAction::Export));
  if (std::holds_alternative<ImportArgs>(args.command)) ctrl_c.emplace(BundleInterrupt::watch(BundleAction::Import));
  const auto done = std::visit(
      [&](const auto& a) -> std::expected<void, UserError> {
        using A = std::decay_t<decltype(a)>;
        // Chosen at compile time by argument type. The last branch returns success without doing
        // anything, so a new subcommand needs its own line here.
        if constexpr (std::is_same_v<A, ListArgs>) return run_list(mode);
        else if constexpr (std::is_same_v<A, CreateArgs>) return run_create(mode, a);
        else if constexpr (std::is_same_v<A, SwitchArgs>) return run_switch(mode, a);
        else if constexpr (std::is_same_v<A, DeleteArgs>) return run_delete(mode, a);
        else if constexpr (std::is_same_v<A, RenameArgs>) return run_rename(mode, a);
        else if constexpr (std::is_same_v<A, ShowArgs>) return run_show(mode, a);
        else if constexpr (std::is_same_v<A, ExportArgs>) return run_export(mode, a, *ctrl_c);
        else if constexpr (std::is_same_v<A, ImportArgs>) return run_import(mode, a);
        else return {};
      },
      args.command);
  // Asked before `done`, so a noticed Ctrl+C decides the exit code even if the command itself
  // returned success.
  if (ctrl_c && ctrl_c->pressed()) return ExitCode{ctrl_c->report()};
  if (done) return ExitCode{0};
  // List, create, rename and show ask nothing, so their errors are rendered with false even in a
  // terminal.
  const bool prompt_flow = std::holds_alternative<SwitchArgs>(args.command) ||
                           std::holds_alternative<DeleteArgs>(args.command) ||
                           std::holds_alternative<ImportArgs>(args.command) || std::holds_alternative<ExportArgs>(args.command);
  return ExitCode{render_user_error(mode, done.error(), prompt_flow && console::is_interactive(mode))};
}

}  // namespace zarn::cli
